#pragma once
// Reading what reaches the redirect address: `RequestHeadLength` finds the end of a request head,
// `ParseRequestHead` takes its request line and query (`RedirectRequest`), `FormDecode` decodes.
// Anything on the machine may send it, so nothing is trusted; bad input gives nullopt, no throw.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::sso {

// The head of one HTTP request to the redirect address, as far as the
// listener needs it. Input from anything on the machine: nothing is trusted.
struct RedirectRequest {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> query; // decoded, in order
};

// Bytes up to and including the blank line that ends a request head in
// `data`, or 0 while it is incomplete.
std::size_t RequestHeadLength(std::string_view data);

// The request line of a complete head; nullopt when it is not one.
std::optional<RedirectRequest> ParseRequestHead(std::string_view head);

// application/x-www-form-urlencoded decoding: "+" is a blank, "%XX" a byte;
// a "%" without two hex digits stays as it is.
std::string FormDecode(std::string_view text);

} // namespace qx::sso
