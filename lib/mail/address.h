// Header values for "From:" and "To:" in the RFC 5322 form (UTF-8 allowed as in RFC 6532):
// the bracketed address, its local part quoted when it is not a dot-atom, and a display name
// as a quoted string or, when it is not plain printable ASCII, as RFC 2047 encoded words.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/core/error.h"

namespace halvora::mail {

// RFC 5321 bounds: the whole mailbox (254 bytes, so that "<" mailbox ">" fits a 256-byte path),
// its local part and its domain.
inline constexpr std::size_t kMaxMailboxBytes = 254;
inline constexpr std::size_t kMaxLocalPartBytes = 64;

// Accepts only an RFC 5321 mailbox, local part "@" domain, with UTF-8 allowed as RFC 6531
// allows it: a dot-string or quoted-string local part, a domain of letter-digit-hyphen labels
// or an address literal, no control characters anywhere (bidirectional marks, embeddings and
// isolates, U+200E/F, U+202A-E, U+2066-9, included), no "<", ">" or blanks outside a
// quoted local part, within the lengths above. The error, "invalid mailbox: " and the reason,
// never repeats the address.
core::Status check_mailbox(std::string_view address);

// `name` may be empty (then the value is the bracketed address alone).
std::string format_address(std::string_view name, std::string_view address);

}  // namespace halvora::mail
