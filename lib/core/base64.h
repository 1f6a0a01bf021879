// Standard Base64 (RFC 4648 section 4, padded), as SMTP AUTH, RFC 2047 "B" words and the
// one-time tokens use it.
#pragma once

#include <string>
#include <string_view>

namespace halvora::core {

std::string base64_encode(std::string_view bytes);

}  // namespace halvora::core
