#include "src/models/user.h"

#include <fmt/format.h>

namespace halvora::models {
namespace {

// A JSON string literal: quotes, backslashes and control characters escaped.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string ToJSON(const UserProperties& props) {
  return fmt::format(R"({{"user_id":{},"lang":{},"dark":{}}})", json_string(props.UserId),
                     json_string(props.Lang), props.Dark ? "true" : "false");
}

}  // namespace halvora::models
