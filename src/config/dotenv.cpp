/*
 * Turns `.env` text into name and value pairs and adds them to the process environment.
 * apply_dotenv_file reads the whole file, parse_dotenv evens out its line ends, and Parser walks
 * the text once, reading a name and a value in turn. Each finished value goes into seen_, where
 * references in later values find it; they do not look in the environment. The first error ends
 * the parse, and variables are set only after a full success, so a faulty file changes nothing.
 */
#include "src/config/dotenv.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "lib/core/text.h"

namespace halvora::config {
namespace {

using Definitions = std::vector<std::pair<std::string, std::string>>;

// References can double a value on every line ("A=$A$A"), so a small file could otherwise
// expand into gigabytes. Real settings stay far below these bounds.
constexpr std::size_t kMaxValueBytes = 1 << 20;
// The sum covers every definition in the file, so a repeated name counts each time.
constexpr std::size_t kMaxTotalBytes = 16 << 20;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}
bool is_line_end(char c) {
  return c == '\n' || c == '\r';
}
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}
// Narrower than is_name_char: a lower-case letter or a dot ends a reference, so "$DB_host" looks
// up DB_ and leaves "host" as text.
bool is_ref_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The value that `name` received earlier in the file, or the empty text.
std::string lookup(const std::map<std::string, std::string, std::less<>>& seen,
                   std::string_view name) {
  auto it = seen.find(name);
  return it == seen.end() ? std::string() : it->second;
}

// Replaces `$NAME` and `${NAME}` by earlier definitions; `\$` keeps a reference as written.
std::string expand(std::string_view v,
                   const std::map<std::string, std::string, std::less<>>& seen) {
  std::string out;
  out.reserve(v.size());
  std::size_t i = 0;
  while (i < v.size()) {
    // For an escaped reference i stays on the backslash and dollar points past it, so the
    // backslash is never copied.
    bool escaped = v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '$';
    std::size_t dollar = escaped ? i + 1 : i;
    if (v[dollar] != '$') {
      out.push_back(v[i++]);
      continue;
    }
    std::size_t start = dollar + 1;
    bool braced = start < v.size() && v[start] == '{';
    std::size_t name_begin = braced ? start + 1 : start;
    std::size_t name_end = name_begin;
    while (name_end < v.size() && is_ref_char(v[name_end])) ++name_end;
    // An opening brace needs its closing one: "${A" is no reference and stays as text.
    bool closed = !braced || (name_end < v.size() && v[name_end] == '}');
    if (name_end == name_begin || !closed) {
      // Not a reference: keep the text (without an escaping backslash).
      out.push_back('$');
      // Only the dollar is consumed; the following characters are copied by the next rounds.
      i = dollar + 1;
      continue;
    }
    std::size_t ref_end = braced ? name_end + 1 : name_end;
    // With A at the full 1 MiB, "$A$A$A" stops at the third reference, when out holds 2 MiB. That
    // is over the limit, so run() fails.
    if (out.size() > kMaxValueBytes) return out;  // the caller reports the overflow
    if (escaped) {
      out.append(v.substr(dollar, ref_end - dollar));
    } else {
      out.append(lookup(seen, v.substr(name_begin, name_end - name_begin)));
    }
    // Scanning goes on after the reference, not inside the inserted text, so a dollar sign in a
    // value is not expanded again and "A=$A" cannot loop.
    i = ref_end;
  }
  return out;
}

// `\n` and `\r` become line breaks, any other escaped character but `$` loses its backslash.
std::string unescape_double_quoted(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The backslash before a dollar must survive, because expand runs afterwards and needs it. A
    // lone backslash at the end is kept too.
    if (v[i] != '\\' || i + 1 >= v.size() || v[i + 1] == '$') {
      out.push_back(v[i]);
      continue;
    }
    // The escaped character is consumed with its backslash: two backslashes and an n give one
    // backslash and a plain n, not a line break.
    char next = v[++i];
    out.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next);
  }
  return out;
}

// Takes all such marks from both ends. For an empty pair of quotes the first loop removes both and
// the result is empty.
std::string_view strip_quotes(std::string_view v, char q) {
  while (!v.empty() && v.front() == q) v.remove_prefix(1);
  while (!v.empty() && v.back() == q) v.remove_suffix(1);
  return v;
}

// Serves one run: pos_ only moves forward. The parser owns the text, so the views its methods cut
// from src_ stay valid while they work.
class Parser {
 public:
  explicit Parser(std::string text) : src_(std::move(text)) {}

  core::Result<Definitions> run() {
    Definitions defs;
    while (skip_to_statement()) {
      auto name = read_name();
      if (!name) return core::fail(name.error());
      auto value = read_value();
      if (!value) return core::fail(value.error());
      total_ += value->size();
      if (value->size() > kMaxValueBytes || total_ > kMaxTotalBytes) {
        return core::fail(fmt::format("value of {} is too long after expansion (limit {} bytes)",
                                      core::quote(*name), kMaxValueBytes));
      }
      // This copy must come before the moves below, which may empty both strings. A repeated name
      // replaces its value here, while defs keeps both entries in file order.
      seen_[*name] = *value;
      defs.emplace_back(std::move(*name), std::move(*value));
    }
    return defs;
  }

 private:
  // Skips white space and comment lines; false at the end of the text.
  bool skip_to_statement() {
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (is_blank(c) || is_line_end(c)) {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else {
        return true;
      }
    }
    return false;
  }

  core::Result<std::string> read_name() {
    constexpr std::string_view kExport = "export";
    // The word is skipped only when a blank follows, so "export=1" and "exported=1" define names
    // of their own.
    if (std::string_view(src_).substr(pos_, kExport.size()) == kExport &&
        pos_ + kExport.size() < src_.size() && is_blank(src_[pos_ + kExport.size()])) {
      pos_ += kExport.size();
      while (pos_ < src_.size() && is_blank(src_[pos_])) ++pos_;
    }
    std::size_t start = pos_;
    for (; pos_ < src_.size(); ++pos_) {
      char c = src_[pos_];
      if (c == '=' || c == ':') break;
      // Blanks pass, which allows "NAME =x"; a line break does not, so a name cannot run on into
      // the next line.
      if (!is_name_char(c) && !is_blank(c)) return core::fail(unexpected(c, start));
    }
    std::string_view name(src_.data() + start, pos_ - start);
    while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
    // Tested before the empty name, whose error reads src_[pos_] and so needs a position inside
    // the text.
    if (pos_ >= src_.size()) return core::fail(unexpected('\n', start, /*at_end=*/true));
    if (name.empty()) return core::fail(unexpected(src_[pos_], start));
    ++pos_;  // the separator
    return std::string(name);
  }

  // `at_end`: the text ended inside the name, so there is no character to show. The text
  // shown stops at the end of the offending line: the lines below may hold secrets.
  core::Error unexpected(char c, std::size_t start, bool at_end = false) const {
    std::string shown = at_end ? std::string() : std::string(1, c);
    const std::size_t eol = src_.find_first_of("\n\r", start);
    const std::size_t end = eol == std::string::npos ? src_.size() : eol + 1;
    return core::Error("unexpected character " + core::quote(shown) + " in variable name near " +
                       core::quote(std::string_view(src_).substr(start, end - start)));
  }

  core::Result<std::string> read_value() {
    while (pos_ < src_.size() && is_blank(src_[pos_])) ++pos_;
    if (pos_ < src_.size() && (src_[pos_] == '\'' || src_[pos_] == '"')) return read_quoted();
    // Skipping blanks stops at a line end, so "A=" gives an empty value instead of taking the next
    // line.
    std::size_t start = pos_;
    while (pos_ < src_.size() && !is_line_end(src_[pos_])) ++pos_;
    std::string_view line(src_.data() + start, pos_ - start);
    // A # counts as a comment only after a blank: "a#b # note" is cut to "a#b ". The loop ends at
    // index 1, so line[i - 1] stays in range, also for an empty line.
    for (std::size_t i = line.size(); i-- > 1;) {
      if (line[i] == '#' && is_blank(line[i - 1])) {
        line = line.substr(0, i);
        break;
      }
    }
    return expand(core::trim_space(line), seen_);
  }

  core::Result<std::string> read_quoted() {
    char q = src_[pos_];
    std::size_t open = pos_;
    // The search wants the same mark without a backslash before it, so line breaks and the other
    // kind of quote may stand inside the value.
    std::size_t i = open + 1;
    while (i < src_.size() && !(src_[i] == q && src_[i - 1] != '\\')) ++i;
    if (i >= src_.size()) {
      std::size_t eol = open;
      while (eol < src_.size() && !is_line_end(src_[eol])) ++eol;
      return core::fail("unterminated quoted value " + src_.substr(open, eol - open));
    }
    // Reading resumes right behind the closing quote on the same line: a # comment there is
    // skipped, and other text is taken as the next name.
    pos_ = i + 1;
    std::string_view captured = strip_quotes(std::string_view(src_).substr(open, i + 1 - open), q);
    // Single quotes keep the text as written, with neither escapes nor references.
    if (q == '\'') return std::string(captured);
    // Unescaping comes first, so backslashes inside a looked-up value are not processed a second
    // time.
    return expand(unescape_double_quoted(captured), seen_);
  }

  std::string src_;
  std::size_t pos_ = 0;
  std::size_t total_ = 0;
  std::map<std::string, std::string, std::less<>> seen_;
};

std::string normalise_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR stays and still ends a line for the
    // parser.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

core::Result<Definitions> parse_dotenv(std::string_view text) {
  return Parser(normalise_line_ends(text)).run();
}

core::Status apply_dotenv_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The file is optional, so its absence is a success that sets nothing.
    if (errno == ENOENT) return {};
    return core::fail(core::os_error("open", path, errno));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the call before any data came, so the read is tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return core::fail(core::os_error("read", path, err));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto defs = parse_dotenv(text);
  if (!defs) return core::fail(defs.error());
  // The later definition of a name counts; the real environment always wins.
  std::map<std::string, std::string> last;
  // Since setenv does not overwrite here, setting the pairs in file order would keep the first
  // definition of a name; the map settles on the last one beforehand.
  for (auto& [name, value] : *defs) last[name] = value;
  for (auto& [name, value] : last) {
    ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
  }
  return {};
}

}  // namespace halvora::config
