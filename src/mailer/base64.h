// Standard Base64 (RFC 4648 section 4, padded), as SMTP AUTH and RFC 2047 "B" words use it.
#pragma once

#include <string>
#include <string_view>

namespace halvora::mailer {

std::string base64Encode(std::string_view bytes);

}  // namespace halvora::mailer
