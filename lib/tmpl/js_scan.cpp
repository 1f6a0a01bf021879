/*
 * Moves an EscapeContext over literal JavaScript text so that its end state tells how a value
 * placed there would be read. js_inner_step picks a step function by c.state. That function
 * consumes bytes until the state changes or the text ends, and returns how many it took, so the
 * caller goes on with the rest. Code, strings, templates, regular expressions and comments share
 * the one context: c.js says what a '/' would mean next, js_open what the last text ended in, and
 * the parenthesis and brace counts survive between texts. Where the reading would depend on a
 * guess, the context becomes an error.
 */
#include "lib/tmpl/js_scan.h"

namespace halvora::tmpl::detail {
namespace {

// Bits of EscapeContext::js_open: what the text before ended in, which the next text must not
// extend.
constexpr std::uint8_t kOpenWord = 1;    // an identifier, keyword or number
// Also stays set when a text ends in the '/' that opens a regular expression, which continues_open
// checks in that state.
constexpr std::uint8_t kOpenPunct = 2;   // an operator character
constexpr std::uint8_t kOpenDollar = 4;  // '$' in a template literal ("${" split)
constexpr std::uint8_t kOpenStar = 8;    // '*' in a block comment ("*/" split)

// The number of bits in paren_ctrl. Deeper parentheses are still counted, but whether a control
// word came before them is not kept.
constexpr std::size_t kMaxParens = 32;

// Line breaks are left out on purpose: code_step must see them through is_line_end to set js_bol.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\f' || c == '\v';
}
bool is_ascii_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '\\';  // '\' starts a \u escape inside a name
}
// Characters that may join with a following one into a longer operator or a comment, such as '/'
// and '/' or '+' and '+'. Brackets, commas and semicolons stand alone and are not listed.
bool is_punct_open(char c) {
  switch (c) {
    case '/':
    case '<':
    case '-':
    case '+':
    case '*':
    case '=':
    case '!':
    case '&':
    case '|':
    case '>':
    case '?':
    case '.':
    case '%':
    case '^':
      return true;
    default:
      return false;
  }
}

// Reading past the end gives 0, which matches none of the bytes unicode_space looks for, so a
// sequence cut off by the end of the text is not taken for a space.
unsigned char byte(std::string_view s, std::size_t i) {
  return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
}

// The length of a non-ASCII white space or line terminator at s[i] (UTF-8), or 0.
std::size_t unicode_space(std::string_view s, std::size_t i, bool* line) {
  unsigned char c0 = byte(s, i), c1 = byte(s, i + 1), c2 = byte(s, i + 2);
  *line = false;
  if (c0 == 0xC2 && c1 == 0xA0) return 2;                // U+00A0
  if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c0 == 0xE2 && c1 == 0x80) {
    if (c2 == 0xA8 || c2 == 0xA9) {  // U+2028, U+2029
      *line = true;
      return 3;
    }
    if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xAF) return 3;
  }
  if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  if (c0 == 0xEF && c1 == 0xBB && c2 == 0xBF) return 3;  // U+FEFF
  return 0;
}

// A byte of an identifier: ASCII name characters, and any non-ASCII character that is not
// white space (other non-ASCII characters are letters, or a syntax error anyway).
bool is_word_at(std::string_view s, std::size_t i) {
  char c = s[i];
  if (static_cast<unsigned char>(c) < 0x80) return is_ascii_word(c);
  bool line = false;
  return unicode_space(s, i, &line) == 0;
}

// `len` is meaningful only when the result is true; for an ordinary character it is 0, and for
// other Unicode spaces it is their length although they end no line.
bool is_line_end(std::string_view s, std::size_t i, std::size_t* len) {
  if (s[i] == '\n' || s[i] == '\r') {
    *len = 1;
    return true;
  }
  bool line = false;
  std::size_t n = unicode_space(s, i, &line);
  *len = n;
  return line;
}

// Words after which '/' starts a regular expression; yield, await and of may be names too.
JsCtx after_word(std::string_view w) {
  static constexpr std::string_view kRegexp[] = {
      "return",     "typeof", "case",  "delete", "do",      "else",   "in",
      "instanceof", "new",    "throw", "void",   "default", "extends"};
  for (auto k : kRegexp) {
    if (k == w) return JsCtx::kRegexp;
  }
  if (w == "yield" || w == "await" || w == "of") return JsCtx::kUnknown;
  return JsCtx::kDivOp;
}

// The parentheses after these words are followed by a statement, so a '/' after the closing one
// starts a regular expression.
bool is_control_word(std::string_view w) {
  return w == "if" || w == "while" || w == "for" || w == "with";
}

// Reads code token by token and keeps in c.js what a '/' after the last token would mean. It
// returns early when a quote, comment, regular expression or template part changes the state, and
// otherwise consumes the whole text.
std::size_t code_step(EscapeContext& c, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    std::size_t n = 0;
    if (is_line_end(s, i, &n)) {
      // 1 means that only blanks or comments came since the line break, 0 that a token did, and 2
      // that branches disagree, which matters only once a "-->" turns up.
      c.js_bol = 1;
      // The loop adds the last byte itself: for the three bytes of U+2028, n is 3 and i moves by 2
      // here.
      i += n - 1;
      continue;
    }
    if (is_ascii_space(ch)) continue;
    if (static_cast<unsigned char>(ch) >= 0x80) {
      bool line = false;
      if (std::size_t w = unicode_space(s, i, &line); w > 0) {
        i += w - 1;
        continue;
      }
    }
    std::string_view rest = s.substr(i);
    // HTML-like comments: "<!--" anywhere, "-->" first on a line, each up to the line's end.
    if (rest.starts_with("<!--")) {
      c.state = State::kJsLineCmt;
      return i + 4;
    }
    if (rest.starts_with("-->")) {
      if (c.js_bol == 1) {
        c.state = State::kJsLineCmt;
        return i + 3;
      }
      if (c.js_bol == 2) {
        c = error_ctx("'-->' may or may not start a comment after branches");
        return i + 1;
      }
    }
    // Saved before the reset below, because a block comment is no token and has to give the old
    // value back.
    std::uint8_t bol = c.js_bol;
    // These flags speak about the token right after them, so they are read and cleared here.
    // Blanks have already been skipped above, so "if (" keeps its flag across the space.
    c.js_bol = 0;
    bool dot = c.js_dot;
    bool ctrl = c.js_ctrl;
    c.js_dot = false;
    c.js_ctrl = false;
    if (i + 1 == s.size() && is_punct_open(ch)) c.js_open |= kOpenPunct;
    switch (ch) {
      case '"':
        c.state = State::kJsDqStr;
        return i + 1;
      case '\'':
        c.state = State::kJsSqStr;
        return i + 1;
      case '`':
        c.state = State::kJsTmpl;
        return i + 1;
      case '/':
        if (rest.starts_with("//")) {
          c.state = State::kJsLineCmt;
          return i + 2;
        }
        if (rest.starts_with("/*")) {
          c.js_bol = bol;  // "/* */ -->" is still first on its line
          c.state = State::kJsBlockCmt;
          return i + 2;
        }
        // After '}' or "++", for example, both readings are possible, and a wrong choice would
        // misplace all the text that follows.
        if (c.js == JsCtx::kUnknown) {
          c = error_ctx("'/' could start a division or a regular expression");
          return i + 1;
        }
        if (c.js == JsCtx::kRegexp) {
          c.state = State::kJsRegexp;
          c.in_regexp_class = false;
          return i + 1;
        }
        c.js = JsCtx::kRegexp;
        continue;
      case '(':
        if (c.paren_depth == 255) {
          c = error_ctx("JavaScript parentheses nested too deeply");
          return i + 1;
        }
        // Bit n belongs to the parenthesis opened at depth n. It is cleared as well as set, so
        // that a plain "(" does not inherit the mark of an earlier one at that depth.
        if (c.paren_depth < kMaxParens) {
          std::uint32_t bit = 1u << c.paren_depth;
          c.paren_ctrl = ctrl ? (c.paren_ctrl | bit) : (c.paren_ctrl & ~bit);
        }
        ++c.paren_depth;
        c.js = JsCtx::kRegexp;
        continue;
      case ')':
        // An unmatched ')' or one deeper than the 32 recorded levels has no bit to consult, so a
        // '/' after it is left undecided.
        if (c.paren_depth == 0 || c.paren_depth > kMaxParens) {
          if (c.paren_depth > 0) --c.paren_depth;
          c.js = JsCtx::kUnknown;
          continue;
        }
        // Lowered first, so that the depth is again the index that the matching '(' used for its
        // bit.
        --c.paren_depth;
        // "if (a) /re/" but "(a) / 2".
        c.js = (c.paren_ctrl >> c.paren_depth) & 1u ? JsCtx::kRegexp : JsCtx::kDivOp;
        c.paren_ctrl &= ~(1u << c.paren_depth);
        continue;
      case '{':
        // Inside "${...}" plain braces are counted, to tell them from the one that ends the
        // substitution. In "${ {a:1} }" the count goes to 1 and back to 0, and the last '}' then
        // closes.
        if (c.tmpl_depth > 0) {
          auto& braces = c.tmpl_braces[c.tmpl_depth - 1];
          if (braces == 255) {
            c = error_ctx("braces nested too deeply in a template literal");
            return i + 1;
          }
          ++braces;
        }
        c.js = JsCtx::kRegexp;
        continue;
      case '}':
        if (c.tmpl_depth > 0) {
          auto& braces = c.tmpl_braces[c.tmpl_depth - 1];
          // No inner brace is open, so this one ends the substitution and the scan goes back to
          // the surrounding template literal.
          if (braces == 0) {
            --c.tmpl_depth;
            c.tmpl_braces[c.tmpl_depth] = 0;
            c.state = State::kJsTmpl;
            return i + 1;
          }
          --braces;
        }
        // The end of a block (a regular expression may follow) or of an object (a division).
        c.js = JsCtx::kUnknown;
        continue;
      case ']':
        c.js = JsCtx::kDivOp;
        continue;
      case '.':
        // Leaves the switch, so that ".5" is read by the word loop below as one number.
        if (i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') break;  // a number
        if (rest.starts_with("...")) {
          i += 2;
          c.js = JsCtx::kRegexp;
        } else {
          // The next word is a property name, so "a.return / 2" is a division although "return /
          // 2" is not.
          c.js_dot = true;
          c.js = JsCtx::kRegexp;
        }
        continue;
      case '+':
      case '-':
        if (i + 1 < s.size() && s[i + 1] == ch) {
          // "i++ / 2", but "a\n++/x/.lastIndex" after a line break.
          ++i;
          c.js = JsCtx::kUnknown;
        } else {
          c.js = JsCtx::kRegexp;
        }
        continue;
      default:
        break;
    }
    // A token that starts with a digit or a dot takes further dots along, so "3.14" is one word,
    // while "a.b" stops at the dot.
    if (is_word_at(s, i) || ch == '.') {
      std::size_t j = i + 1;
      while (j < s.size() && (is_word_at(s, j) || (ch >= '0' && ch <= '9' && s[j] == '.') ||
                              (ch == '.' && s[j] == '.'))) {
        ++j;
      }
      std::string_view word = s.substr(i, j - i);
      if (dot) {
        c.js = JsCtx::kDivOp;  // a property name, even when it is spelt like a keyword
      } else {
        c.js = after_word(word);
        // "for await (" keeps the mark of "for", so its parenthesis still counts as a control one.
        // A property name never gets here: "a.if (x) / 2" divides.
        c.js_ctrl = is_control_word(word) || (ctrl && word == "await");
      }
      if (j == s.size()) c.js_open |= kOpenWord;
      i = j - 1;
      continue;
    }
    // Other operators and separators, such as ',' or ';', leave the parser expecting an
    // expression, where '/' starts a regular expression.
    c.js = JsCtx::kRegexp;
  }
  return s.size();
}

// True (and `c` the error) when the backslash at `i` ends `s`: its escape would be split by the
// action or branch that follows.
bool escape_is_split(EscapeContext& c, std::string_view s, std::size_t i) {
  if (i + 1 < s.size()) return false;
  c = error_ctx("a JavaScript escape is split by an action or a branch");
  return true;
}

// Reads up to the closing quote. Only '\n' and '\r' are errors here, since U+2028 and U+2029 are
// allowed in string literals.
std::size_t string_step(EscapeContext& c, std::string_view s, char quote) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '\\') {
      if (escape_is_split(c, s, i)) return s.size();
      ++i;
      // A backslash before "\r\n" continues the line over both bytes; skipping just the '\r' would
      // report the '\n' as a break inside the string.
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      continue;
    }
    if (ch == quote) {
      c.state = State::kJs;
      c.js = JsCtx::kDivOp;
      return i + 1;
    }
    if (ch == '\n' || ch == '\r') {
      c = error_ctx("a line break inside a JavaScript string");
      return i + 1;
    }
  }
  return s.size();
}

std::size_t template_step(EscapeContext& c, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '\\') {
      if (escape_is_split(c, s, i)) return s.size();
      ++i;
    } else if (ch == '`') {
      c.state = State::kJs;
      c.js = JsCtx::kDivOp;
      return i + 1;
    } else if (ch == '$') {
      // Whether "${" opens here depends on the next text, so js_inner_step checks its first byte.
      if (i + 1 == s.size()) {
        c.js_open |= kOpenDollar;
      } else if (s[i + 1] == '{') {
        // Checked before tmpl_braces is indexed, so the depth never passes kMaxTmplNesting.
        if (c.tmpl_depth == kMaxTmplNesting) {
          c = error_ctx("template literals nested too deeply");
          return i + 2;
        }
        c.tmpl_braces[c.tmpl_depth++] = 0;
        c.state = State::kJs;
        c.js = JsCtx::kRegexp;
        c.js_bol = 0;
        return i + 2;
      }
    }
  }
  return s.size();
}

// A '/' inside a class does not end the expression: "/[/]/" ends at its third slash. Flags after
// the end are left to code_step, which reads them as a word.
std::size_t regexp_step(EscapeContext& c, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    std::size_t n = 0;
    if (ch == '\\') {
      if (escape_is_split(c, s, i)) return s.size();
      ++i;
    } else if (is_line_end(s, i, &n)) {
      c = error_ctx("a line break inside a JavaScript regular expression");
      return i + 1;
    } else if (ch == '[') {
      c.in_regexp_class = true;
    } else if (ch == ']') {
      c.in_regexp_class = false;
    } else if (ch == '/' && !c.in_regexp_class) {
      c.state = State::kJs;
      c.js = JsCtx::kDivOp;
      return i + 1;
    }
  }
  return s.size();
}

// c.js is left alone, so a '/' on the next line still has the meaning it had before the comment.
std::size_t line_comment_step(EscapeContext& c, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::size_t n = 0;
    if (is_line_end(s, i, &n)) {
      c.state = State::kJs;
      c.js_bol = 1;
      return i + n;
    }
  }
  return s.size();
}

// A line break inside the comment counts as one in the code, so "-->" right after such a comment
// is first on its line.
std::size_t block_comment_step(EscapeContext& c, std::string_view s) {
  std::size_t end = s.find("*/");
  std::string_view body = s.substr(0, end);
  for (std::size_t i = 0; i < body.size(); ++i) {
    std::size_t n = 0;
    if (is_line_end(body, i, &n)) {
      c.js_bol = 1;
      break;
    }
  }
  if (end == std::string_view::npos) {
    if (!s.empty() && s.back() == '*') c.js_open |= kOpenStar;
    return s.size();
  }
  c.state = State::kJs;
  return end + 2;
}

// Whether `s` continues a token that the text before ended in.
bool continues_open(const EscapeContext& c, std::string_view s) {
  if (s.empty()) return false;
  char ch = s[0];
  switch (c.state) {
    case State::kJs:
      return ((c.js_open & kOpenWord) && is_word_at(s, 0)) ||
             ((c.js_open & kOpenPunct) && is_punct_open(ch));
    case State::kJsTmpl:
      return (c.js_open & kOpenDollar) && ch == '{';
    case State::kJsBlockCmt:
      return (c.js_open & kOpenStar) && ch == '/';
    case State::kJsRegexp:
      // Right after the opening '/': "//" or "/*" would have been a comment.
      return (c.js_open & kOpenPunct) && (ch == '/' || ch == '*');
    default:
      return false;
  }
}

}  // namespace

// The check for a split token comes first, because the state alone cannot show that "/" and "/x"
// in two texts would join into a comment.
std::size_t js_inner_step(EscapeContext& c, std::string_view s) {
  if (c.js_open != 0) {
    if (continues_open(c, s)) {
      c = error_ctx("a JavaScript token is split by an action or a branch");
      return s.size();
    }
    // The marks concern just the first byte after the gap, so they are dropped before the step
    // sets new ones.
    c.js_open = 0;
  }
  switch (c.state) {
    case State::kJs:
      return code_step(c, s);
    case State::kJsDqStr:
      return string_step(c, s, '"');
    case State::kJsSqStr:
      return string_step(c, s, '\'');
    case State::kJsTmpl:
      return template_step(c, s);
    case State::kJsRegexp:
      return regexp_step(c, s);
    case State::kJsLineCmt:
      return line_comment_step(c, s);
    case State::kJsBlockCmt:
      return block_comment_step(c, s);
    default:
      c = error_ctx("unexpected state inside JavaScript");
      return s.size();
  }
}

// A value stands as an operand, so a '/' after it divides. Parentheses and template braces stay
// counted, as the value closes none of them.
void js_after_value(EscapeContext& c) {
  c.js = JsCtx::kDivOp;
  c.js_bol = 0;
  c.js_open = 0;
  c.js_dot = false;
  c.js_ctrl = false;
}

}  // namespace halvora::tmpl::detail
