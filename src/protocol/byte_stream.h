#pragma once
// `ByteSource` and `ByteSink`: minimal byte streams, so that the cipher works on files and on
// memory alike: `StringSource`/`StringSink` over memory, `FdSource`/`FdSink` over a descriptor
// they do not own. Read and write failures throw qx::Error.
#include "platform/file_io.h"

#include <cstdint>
#include <string>

namespace qx {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::int64_t Size() = 0;
    // Up to n bytes; fewer only at the end. Throws qx::Error on a read failure.
    virtual std::size_t Read(char* buf, std::size_t n) = 0;
};

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Throws qx::Error on a write failure.
    virtual void Write(const char* data, std::size_t n) = 0;
};

class StringSource final : public ByteSource {
public:
    explicit StringSource(std::string data) : data_(std::move(data)) {}
    std::int64_t Size() override { return static_cast<std::int64_t>(data_.size()); }
    std::size_t Read(char* buf, std::size_t n) override;

private:
    std::string data_;
    std::size_t pos_ = 0;
};

class StringSink final : public ByteSink {
public:
    void Write(const char* data, std::size_t n) override { data_.append(data, n); }
    const std::string& Data() const { return data_; }

private:
    std::string data_;
};

// Reads from a file descriptor it does not own.
class FdSource final : public ByteSource {
public:
    explicit FdSource(int fd) : fd_(fd) {}
    std::int64_t Size() override;
    std::size_t Read(char* buf, std::size_t n) override;

private:
    int fd_;
};

class FdSink final : public ByteSink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    void Write(const char* data, std::size_t n) override;

private:
    int fd_;
};

} // namespace qx
