#pragma once
#include <string>
#include <sys/types.h>

namespace qx::test {

// A real second user of the machine for the length of a test: made with
// useradd under a name unique to this run, removed with userdel. Only root
// can make one; Ready() is false otherwise, and Why() says why.
class OtherUser {
public:
    explicit OtherUser(const std::string& tag);
    ~OtherUser();
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;

    bool Ready() const { return ready_; }
    const std::string& Why() const { return why_; }
    const std::string& Name() const { return name_; }
    uid_t Uid() const { return uid_; }
    gid_t Gid() const { return gid_; }

private:
    bool ready_ = false;
    std::string why_, name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

} // namespace qx::test
