// Internal: the LIKE matcher behind the SQLite driver's like() (sqlite_functions.cpp), on
// SQLite's own text model, so that it answers exactly as SQLite's built-in LIKE does:
// - a text ends at its first NUL byte;
// - characters are read the way SQLite reads UTF-8: a byte below 0xC0 is one character (a
//   stray continuation byte included), a byte from 0xC0 takes every continuation byte after
//   it, and what reads below U+0080 that way, a surrogate, U+FFFE and U+FFFF read as U+FFFD;
//   characters compare by that value, not by their bytes (so "\xE0\x82\x80" equals
//   "\xC2\x80" and a stray "\x80");
// - only ASCII letters fold case; '_' is one character, '%' any run, the escape character
//   makes the next one literal, and a pattern that ends on the escape matches nothing.
// Each stretch between two '%' goes to the leftmost place where it fits, and no choice is ever
// undone: matching is O(text × pattern) at worst, a single pass for "%text%".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/sql/ascii_bytes_internal.h"

namespace halvora::sql::detail {

// The character at `text[at]` as SQLite reads it; moves `at` past it. `at` < size.
char32_t read_sqlite_char(std::string_view text, std::size_t& at);

// The character count of `text` as SQLite's ESCAPE check counts it (up to a NUL byte).
std::size_t sqlite_char_count(std::string_view text);

// `text` up to its first NUL byte.
std::string_view before_nul(std::string_view text);

class LikePattern {
 public:
  // `pattern` as given (it is cut at a NUL here); `escape` 0 when there is none.
  LikePattern(std::string_view pattern, char32_t escape);

  // Whether `text` (cut at a NUL here) matches, ASCII letters in either case.
  bool matches(std::string_view text) const;

 private:
  // One position of a stretch between two '%': a literal character (folded to lower case
  // when ASCII) or '_'.
  struct Unit {
    bool any = false;
    char32_t c = 0;
  };
  // What follows a run of '%' (and the '_' around them): at least `skip` characters, then
  // `units` at the leftmost place where they fit.
  struct Stretch {
    std::size_t skip = 0;
    std::vector<Unit> units;
    AsciiNeedle ascii;  // the units when all are ASCII literals, else empty
  };

  static void seal(Stretch& s);
  // Matches `s.units` at `at` exactly; on success moves `at` past them.
  static bool match_here(const Stretch& s, std::string_view text, std::size_t& at);
  // The leftmost place at or after `at` where `s.units` match; moves `at` past the match.
  static bool find(const Stretch& s, std::string_view text, std::size_t& at);

  bool never_ = false;          // the pattern ends on its escape character
  Stretch head_;                // before the first '%' (its skip is 0)
  std::vector<Stretch> after_;  // one per run of '%'
  bool open_end_ = false;       // the pattern ends with '%'
  bool contains_ = false;       // "%" ASCII text "%", the search of a user list
};

}  // namespace halvora::sql::detail
