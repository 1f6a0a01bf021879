// Secure randomness from the operating system's generator (through OpenSSL) and the
// version-4 UUIDs built on it.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "lib/core/error.h"

namespace halvora::core {

// Fills `out` from the cryptographically secure source.
Status random_bytes(std::span<unsigned char> out);

// A random version-4 UUID in its 36-character lower-case text form. The secure source does
// not fail on a working system; if it ever does, the process aborts rather than hand out a
// predictable identifier.
std::string uuid_v4();

// True when `text` is a UUID in 36-character lower-case text form (any version).
bool is_uuid_text(std::string_view text);

}  // namespace halvora::core
