/*
 * Percent-encodes text byte by byte, appending to the caller's string, so a UTF-8 character of two
 * bytes becomes two %XX groups.
 */
#include "lib/core/url.h"

#include "lib/core/hex.h"

namespace halvora::core {

bool is_url_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void append_percent(std::string& out, unsigned char byte) {
  out.push_back('%');
  append_hex(out, byte, HexCase::kUpper);
}

void percent_encode(std::string& out, std::string_view text, SpaceAs space) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_url_unreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ' && space == SpaceAs::kPlus) {
      // No ambiguity arises, because a literal + is not unreserved and is written as %2B.
      out.push_back('+');
    } else {
      append_percent(out, c);
    }
  }
}

}  // namespace halvora::core
