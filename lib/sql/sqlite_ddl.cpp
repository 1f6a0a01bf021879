/*
 * Edits a stored CREATE TABLE statement by cutting it at token positions instead of parsing it
 * into a tree. split_table_sql separates the statement into head, items and tail, and
 * rewrite_column then divides one column item into name, type and constraint segments and puts
 * them back together with the requested changes. Both work on tokens that hold byte offsets and a
 * parenthesis depth, so text that is not changed can be copied from the source. No state is kept
 * between calls.
 */
#include "lib/sql/sqlite_ddl.h"

#include <array>

#include "lib/core/text.h"

namespace halvora::sql::ddl {
namespace {

// kWord covers numbers and blob literals as well as keywords and bare names; kQuoted covers string
// literals and quoted identifiers alike.
enum class Kind { kWord, kQuoted, kOpen, kClose, kComma, kOther };

// begin and end are byte offsets into the tokenized text, with end one past the last byte.
struct Token {
  Kind kind;
  std::size_t begin;
  std::size_t end;
  int depth;  // parentheses around the token; a group's own "(" and ")" are outside it
};

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// SQLite's identifier characters: ASCII letters and digits, "_", "$" and every byte of a
// multi-byte UTF-8 sequence.
bool is_word_char(char c) {
  // Where char is signed, a byte such as 0xC3 is negative and would fail the comparison with 0x80
  // without this cast.
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || core::is_ascii_alnum(c) || c == '_' || c == '$';
}

// The end of the literal or identifier quoted by s[i]; a doubled quote stands for itself.
std::size_t quoted_end(std::string_view s, std::size_t i) {
  const char close = s[i] == '[' ? ']' : s[i];
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] != close) continue;
    // Brackets have no doubled form, so the first "]" ends the name.
    if (close != ']' && j + 1 < s.size() && s[j + 1] == close) {
      ++j;
      continue;
    }
    return j + 1;
  }
  // An unterminated quote takes the rest of the text.
  return s.size();
}

// Blanks and comments yield no token. Each branch moves i forward by at least one byte, so the
// loop ends on any input.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  int depth = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (is_blank(c)) {
      ++i;
    } else if (c == '-' && next == '-') {
      const std::size_t eol = s.find('\n', i);
      i = eol == std::string_view::npos ? s.size() : eol + 1;
    } else if (c == '/' && next == '*') {
      const std::size_t close = s.find("*/", i + 2);
      i = close == std::string_view::npos ? s.size() : close + 2;
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const std::size_t end = quoted_end(s, i);
      out.push_back({Kind::kQuoted, i, end, depth});
      i = end;
    } else if (c == '(') {
      // The depth is stored before it is raised and, for ")", after it is lowered: in "(a)" the
      // tokens get depths 0, 1 and 0.
      out.push_back({Kind::kOpen, i, i + 1, depth++});
      ++i;
    } else if (c == ')') {
      // A stray ")" leaves the depth at 0 instead of making it negative.
      if (depth > 0) --depth;
      out.push_back({Kind::kClose, i, i + 1, depth});
      ++i;
    } else if (c == ',') {
      out.push_back({Kind::kComma, i, i + 1, depth});
      ++i;
    } else if (core::is_ascii_digit(c) || (c == '.' && core::is_ascii_digit(next))) {
      // A number such as 1.5e-3 is one token.
      std::size_t j = i + 1;
      // A sign joins the number only straight after e or E, so 1.5e-3 is one token but 1-2 is
      // three.
      while (j < s.size() &&
             (is_word_char(s[j]) || s[j] == '.' ||
              ((s[j] == '-' || s[j] == '+') && (s[j - 1] == 'e' || s[j - 1] == 'E')))) {
        ++j;
      }
      out.push_back({Kind::kWord, i, j, depth});
      i = j;
    } else if (is_word_char(c)) {
      std::size_t j = i + 1;
      while (j < s.size() && is_word_char(s[j])) ++j;
      // A blob literal, x'00ff', is one token.
      if (j == i + 1 && (c == 'x' || c == 'X') && j < s.size() && s[j] == '\'') {
        j = quoted_end(s, j);
      }
      out.push_back({Kind::kWord, i, j, depth});
      i = j;
    } else {
      out.push_back({Kind::kOther, i, i + 1, depth});
      ++i;
    }
  }
  return out;
}

// Strips the quotes and undoubles the inner ones: `c``,` gives c`,. Text that does not start with
// a quote comes back unchanged.
std::string unquote(std::string_view text) {
  if (text.empty()) return {};
  const char open = text.front();
  if (open != '\'' && open != '"' && open != '`' && open != '[') return std::string(text);
  const char close = open == '[' ? ']' : open;
  std::string out;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == close) {
      if (close != ']' && i + 1 < text.size() && text[i + 1] == close) {
        out.push_back(close);
        ++i;
        continue;
      }
      break;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Holds only a view of the text, so the string passed in must outlive this object and the views it
// returns.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text), tokens_(tokenize(text)) {}

  std::size_t size() const { return tokens_.size(); }
  const Token& operator[](std::size_t i) const { return tokens_[i]; }
  std::string_view text(std::size_t i) const {
    return text_.substr(tokens_[i].begin, tokens_[i].end - tokens_[i].begin);
  }
  // The keyword at `i` in lower case; empty for quoted names, punctuation and past the end.
  std::string word(std::size_t i) const {
    if (i >= size() || tokens_[i].kind != Kind::kWord) return {};
    return core::ascii_lower(text(i));
  }
  // Tokens `first` to `last` as written, with what lies between them.
  std::string_view raw(std::size_t first, std::size_t last) const {
    return text_.substr(tokens_[first].begin, tokens_[last].end - tokens_[first].begin);
  }
  // The index after a "(...)" group that starts at `i`, or after the single token at `i`.
  std::size_t after_operand(std::size_t i) const {
    if (i >= size()) return size();
    if (tokens_[i].kind != Kind::kOpen) return i + 1;
    for (std::size_t j = i + 1; j < size(); ++j) {
      // Nested groups close at a greater depth, so the first ")" with the opening one's depth is
      // its partner.
      if (tokens_[j].kind == Kind::kClose && tokens_[j].depth == tokens_[i].depth) return j + 1;
    }
    return size();
  }

 private:
  std::string_view text_;
  std::vector<Token> tokens_;
};

// The words that begin a column constraint.
bool starts_constraint(std::string_view word) {
  static constexpr std::array<std::string_view, 11> kWords = {
      "constraint", "primary", "not",        "null",      "unique", "check",
      "default",    "collate", "references", "generated", "as"};
  for (auto w : kWords) {
    if (w == word) return true;
  }
  return false;
}

// The first three parts can be dropped by rewrite_column; kOther is always kept.
enum class Part { kNotNull, kNull, kDflt, kOther };

// A range of token indexes in which last is included, unlike Token::end.
struct Segment {
  Part part;
  std::size_t first;
  std::size_t last;
};

// Whether token `j` begins the next column constraint. Inside REFERENCES, "SET NULL",
// "SET DEFAULT" and "NOT DEFERRABLE" belong to the clause.
bool is_boundary(const Tokens& t, std::size_t j, bool references) {
  // Reserved words inside a group, such as NOT NULL within CHECK (...), have a greater depth and
  // start nothing.
  if (t[j].depth != 0) return false;
  const std::string w = t.word(j);
  if (!starts_constraint(w)) return false;
  if (references) {
    if ((w == "null" || w == "default") && t.word(j - 1) == "set") return false;
    if (w == "not" && t.word(j + 1) == "deferrable") return false;
  }
  return true;
}

// The column constraints from token `i` on.
std::vector<Segment> constraints(const Tokens& t, std::size_t i) {
  std::vector<Segment> out;
  const std::size_t n = t.size();
  while (i < n) {
    const std::size_t first = i;
    // The name stays in the same segment as its constraint, so dropping "CONSTRAINT nn NOT NULL"
    // leaves no orphaned name behind.
    if (t.word(i) == "constraint") i = std::min(i + 2, n);  // its name, then the constraint
    const std::string kw = t.word(i);
    Part part = Part::kOther;
    // j ends up past first on every path, which guarantees progress and keeps j - 1 from falling
    // below first.
    std::size_t j = std::min(i + 1, n);
    auto until_next = [&](bool references) {
      while (j < n && !is_boundary(t, j, references)) ++j;
    };
    if (kw == "not" && t.word(i + 1) == "null") {
      part = Part::kNotNull;
      j = i + 2;
      until_next(false);  // ON CONFLICT ...
    } else if (kw == "null") {
      part = Part::kNull;
      until_next(false);
    } else if (kw == "default") {
      part = Part::kDflt;
      if (j < n && (t.text(j) == "-" || t.text(j) == "+")) ++j;
      // A default is an optional sign and one operand, not everything up to the next keyword. In
      // DEFAULT NULL PRIMARY KEY the NULL is therefore the value, and PRIMARY starts the next
      // segment.
      j = t.after_operand(j);
    } else if (kw == "check") {
      j = t.after_operand(j);
    } else if (kw == "collate") {
      j = std::min(j + 1, n);
    } else {
      // GENERATED ALWAYS AS (...) splits in two at AS; both halves are kOther and are written back
      // in order.
      until_next(kw == "references");
    }
    out.push_back({part, first, j - 1});
    i = j;
  }
  return out;
}

}  // namespace

std::optional<TableSql> split_table_sql(std::string_view sql) {
  const Tokens t(sql);
  TableSql out;
  std::size_t item_start = 0;
  bool open = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!open) {
      if (t[i].kind == Kind::kOpen && t[i].depth == 0) {
        open = true;
        out.head = std::string(sql.substr(0, t[i].end));
        item_start = t[i].end;
      }
      continue;
    }
    // Only commas directly inside the outer parentheses separate items: the one in varchar(10,2)
    // has depth 2 and is passed over.
    const bool ends_item = (t[i].kind == Kind::kComma && t[i].depth == 1) ||
                           (t[i].kind == Kind::kClose && t[i].depth == 0);
    if (!ends_item) continue;
    out.items.emplace_back(sql.substr(item_start, t[i].begin - item_start));
    item_start = t[i].end;
    if (t[i].kind == Kind::kClose) {
      out.tail = std::string(sql.substr(t[i].begin));
      return out;
    }
  }
  // Reached when the outer group never opens or never closes.
  return std::nullopt;
}

std::string item_name(std::string_view item) {
  const Tokens t(item);
  return t.size() == 0 ? std::string() : unquote(t.text(0));
}

// word() is empty for a quoted token, so a column named "primary" in quotes is not mistaken for a
// constraint.
bool is_constraint_item(std::string_view item) {
  const Tokens t(item);
  const std::string w = t.word(0);
  return w == "constraint" || w == "primary" || w == "unique" || w == "check" || w == "foreign";
}

std::string constraint_name(std::string_view item) {
  const Tokens t(item);
  if (t.word(0) != "constraint" || t.size() < 2) return {};
  return unquote(t.text(1));
}

std::string rewrite_column(std::string_view item, const ColumnChange& change) {
  const Tokens t(item);
  if (t.size() == 0) return std::string(item);
  // The name as written (with anything before it), so that a rebuild never renames.
  std::string out(item.substr(0, t[0].end));
  std::size_t type_end = 1;
  while (type_end < t.size() && !is_boundary(t, type_end, false)) ++type_end;
  if (change.type) {
    out.append(" ").append(*change.type);
  } else if (type_end > 1) {
    out.append(" ").append(t.raw(1, type_end - 1));
  }
  for (const Segment& s : constraints(t, type_end)) {
    const bool nullability = s.part == Part::kNotNull || s.part == Part::kNull;
    if ((nullability && change.not_null) || (s.part == Part::kDflt && change.default_expr))
      continue;
    // Gaps inside a segment are copied, but those between segments shrink to one space, which
    // drops any comment there or after the last token.
    out.append(" ").append(t.raw(s.first, s.last));
  }
  // A not_null of false only removes the old constraint; nothing is written in its place.
  if (change.not_null.value_or(false)) out.append(" NOT NULL");
  if (change.default_expr) out.append(" DEFAULT ").append(*change.default_expr);
  return out;
}

}  // namespace halvora::sql::ddl
