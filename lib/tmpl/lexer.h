// Splits template text into text runs and the tokens of {{ }} actions, applying the
// {{- and -}} trim markers and dropping {{/* comments */}}.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvora::tmpl::detail {

enum class Tok {
  Text,
  Open,
  Close,
  Ident,
  Field,
  Var,
  Dot,
  String,
  RawString,
  Char,
  Number,
  Pipe,
  LParen,
  RParen,
  Declare,
  Assign,
  Comma,
  Eof
};

struct Token {
  Tok kind;
  std::string_view text;
  int line;
  bool space_before = false;  // white space separates it from the previous token
};

struct LexResult {
  std::vector<Token> tokens;  // ends with Eof
  std::string error;          // empty on success
  int error_line = 0;
};

LexResult lex(std::string_view src);

}  // namespace halvora::tmpl::detail
