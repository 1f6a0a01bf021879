// Internal: byte work of the SQLite driver's lower() and like() that needs no character
// decoding, done many bytes at a time: folding ASCII letters, and finding an ASCII needle in
// either letter case (ASCII bytes are never part of a longer UTF-8 character, so a match of
// bytes is a match of characters).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvora::sql::detail {

// `in` with ASCII A-Z in lower case, every other byte as it is, into `out` (`in.size()` bytes):
// what SQLite's lower() does without ICU.
void lower_ascii(std::string_view in, char* out);

class AsciiNeedle {
 public:
  AsciiNeedle() = default;
  // `lower`: lower-case ASCII bytes, no NUL.
  explicit AsciiNeedle(std::string lower);

  bool empty() const { return bytes_.empty(); }
  std::size_t size() const { return bytes_.size(); }
  // Whether the needle sits at `text[at]` (letters in either case); the caller has checked
  // that it fits.
  bool at(std::string_view text, std::size_t at) const;
  // The leftmost place at or after `at` where the needle sits; moves `at` past it. With
  // `stop_at_nul`, only places before the first NUL byte count.
  bool find(std::string_view text, std::size_t& at, bool stop_at_nul) const;

 private:
  bool find_by_word(std::string_view text, std::size_t& at, bool stop_at_nul) const;
  bool find_by_16(std::string_view text, std::size_t& at, bool stop_at_nul) const;

  std::string bytes_;
  unsigned char first_ = 0, second_ = 0;            // second_ is 0 for a one-byte needle
  unsigned char first_case_ = 0, second_case_ = 0;  // 0x20 for a letter: either case matches
};

}  // namespace halvora::sql::detail
