// Hexadecimal digits: the one table behind UUID text, digests, "\xNN" escapes and the percent
// and Q encodings.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace halvora::core {

enum class HexCase { kLower, kUpper };

inline constexpr std::string_view kHexLower = "0123456789abcdef";
inline constexpr std::string_view kHexUpper = "0123456789ABCDEF";

// The digit for the low four bits of `nibble`.
constexpr char hex_digit(unsigned nibble, HexCase hex_case = HexCase::kLower) {
  return (hex_case == HexCase::kUpper ? kHexUpper : kHexLower)[nibble & 0x0f];
}

// Appends the two hex digits of `byte`, the high one first.
inline void append_hex(std::string& out, unsigned char byte, HexCase hex_case = HexCase::kLower) {
  out.push_back(hex_digit(byte >> 4, hex_case));
  out.push_back(hex_digit(byte, hex_case));
}

// The lower-case hex text of `bytes`, two digits a byte.
inline std::string hex_encode(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) append_hex(out, byte);
  return out;
}

}  // namespace halvora::core
