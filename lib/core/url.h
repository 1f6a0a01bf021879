// Percent-encoding of URL components (RFC 3986 section 2.1), upper-case hex digits as the RFC
// recommends.
#pragma once

#include <string>
#include <string_view>

namespace halvora::core {

// Letters, digits and - . _ ~: the characters no URL component needs to encode.
bool is_url_unreserved(unsigned char c);

// Appends "%XX" for `byte`.
void append_percent(std::string& out, unsigned char byte);

// How a blank is written: "%20" in a path or fragment, "+" in form-style query values.
enum class SpaceAs { kPercent, kPlus };

// Appends `text` with everything but the unreserved characters as %XX.
void percent_encode(std::string& out, std::string_view text, SpaceAs space);

}  // namespace halvora::core
