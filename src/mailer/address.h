// Header values for "From:" and "To:" in the RFC 5322 form (UTF-8 allowed as in RFC 6532):
// the bracketed address, its local part quoted when it is not a dot-atom, and a display name
// as a quoted string or, when it is not plain printable ASCII, as RFC 2047 encoded words.
#pragma once

#include <string>
#include <string_view>

namespace halvora::mailer {

// `name` may be empty (then the value is the bracketed address alone).
std::string formatAddress(std::string_view name, std::string_view address);

}  // namespace halvora::mailer
