#pragma once
#include <stdexcept>
#include <string>

namespace qx {

// The one error type of the program: its message is ready to show to the user.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

} // namespace qx
