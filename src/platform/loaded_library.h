#pragma once
// `LoadedLibrary`: a system library opened when its first user needs it rather than at
// program start, so that the windows appear without waiting for code that only some runs
// need (the HTTPS client, archives, signatures). Opened once and never closed; a missing
// library or function is kept as a reason for the caller to raise when it is needed.
#include <string>

namespace qx::platform {

class LoadedLibrary {
public:
    explicit LoadedLibrary(const char* soname);
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    // Points `slot` at the library's function `name`; a missing one is kept in Why().
    template <class F>
    void Bind(F*& slot, const char* name)
    {
        slot = reinterpret_cast<F*>(Symbol(name));
    }
    // True when the library was opened and every bound function found.
    bool Complete() const { return why_.empty(); }
    // Why it is not complete, naming the library.
    const std::string& Why() const { return why_; }

private:
    void* Symbol(const char* name);

    std::string soname_;
    void* handle_ = nullptr;
    std::string why_;
};

} // namespace qx::platform
