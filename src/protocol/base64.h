#pragma once
// `StrToBase64` and `Base64ToStr`: the Base64 of the client's command line and of the hidden
// settings, odd edges included (the empty text, characters outside the alphabet, short input),
// since the forms must match what the other programs write and read.
#include <string>

namespace qx {

// Base64 with the RFC 4648 alphabet. The empty text encodes as "A===", and
// decoding takes any character outside the alphabet as the value 61.
std::string StrToBase64(const std::string& text);
// Throws qx::Error "Base64ToStr: illegal input length!" for a length of 3 or
// less or not a multiple of 4.
std::string Base64ToStr(const std::string& text);

} // namespace qx
