#pragma once
// `TextForPeople`: a failed host exchange's message as a window shows it, a translated sentence
// on what failed and what to check, followed by the technical text for support.
#include "platform/error.h"

#include <string>

namespace qx {

// The message of a failed exchange with `url` as a window shows it: a
// sentence for people in front (what failed and what to check), then the
// technical text, which stays for support. Failures whose text already
// speaks to people come back unchanged. `domain`: the window's text domain.
std::string TextForPeople(const Error& e, const std::string& url, const char* domain);

} // namespace qx
