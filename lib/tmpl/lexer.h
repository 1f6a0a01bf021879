// Splits template text into text runs and the tokens of {{ }} actions, applying the
// {{- and -}} trim markers and dropping {{/* comments */}}.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvora::tmpl::detail {

enum class Tok {
  kText,
  kOpen,
  kClose,
  kIdent,
  kField,
  kVar,
  kDot,
  kString,
  kRawString,
  kChar,
  kNumber,
  kPipe,
  kLParen,
  kRParen,
  kDeclare,
  kAssign,
  kComma,
  kEof
};

struct Token {
  Tok kind;
  std::string_view text;
  int line;
  bool space_before = false;  // white space separates it from the previous token
};

struct LexResult {
  std::string error;  // empty on success
  int error_line = 0;
};

// Appends the tokens of `src` to `tokens`, ending with Eof on success.
LexResult lex(std::string_view src, std::vector<Token>& tokens);

}  // namespace halvora::tmpl::detail
