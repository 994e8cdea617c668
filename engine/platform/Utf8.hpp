// UTF-8 text helpers: validation with U+FFFD replacement and the Unicode trims the protocol uses.
#pragma once

#include <string>
#include <string_view>

namespace kv {

bool isValidUtf8(std::string_view s);
// Every ill-formed sequence becomes U+FFFD (one per maximal invalid subpart).
std::string toValidUtf8(std::string_view s);
// Trims tab and the space separators (category Zs) at both ends; line breaks stay.
std::string_view trimTabsAndSpaceSeparators(std::string_view s);
// Trims white space and line breaks (Unicode White_Space) at both ends.
std::string_view trimWhitespaceAndNewlines(std::string_view s);

}  // namespace kv
