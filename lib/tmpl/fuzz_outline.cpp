// A small HTML tokenizer after the browser's: tag, attribute, comment, markup declaration and
// raw-text states (script data with its escaped and double-escaped states), and enough of tree
// construction to know foreign content (svg, math), where script and style hold markup.
#include "lib/tmpl/fuzz_outline.h"

#include <string>
#include <utility>
#include <vector>

#include "lib/core/text.h"
#include "lib/tmpl/entities.h"

namespace halvora::tmpl::fuzz {
namespace {

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool starts_with_nocase(std::string_view s, std::size_t at, std::string_view word) {
  // When `at` lies past the end the subtraction wraps to a huge number, and the second test is
  // what refuses it before anything is read. Only `s` is lowered, so `word` must be given in lower
  // case.
  if (s.size() - at < word.size() || at > s.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (core::to_ascii_lower(s[at + i]) != word[i]) return false;
  }
  return true;
}

// Whether an end tag "</name" followed by a blank, '/' or '>' starts at `at`.
bool end_tag_at(std::string_view s, std::size_t at, std::string_view name) {
  if (!starts_with_nocase(s, at, "</") || !starts_with_nocase(s, at + 2, name)) return false;
  std::size_t k = at + 2 + name.size();
  // The name must end here: "</scripts>" does not close a script, and neither does "</script" as
  // the last bytes of the input.
  return k < s.size() && (blank(s[k]) || s[k] == '/' || s[k] == '>');
}

bool one_of(std::string_view n, std::initializer_list<std::string_view> names) {
  for (auto x : names) {
    if (n == x) return true;
  }
  return false;
}

// Takes the names as the reader lowered them, before any renaming. The prefixes are dropped for
// matching only: "xlink:href" is looked up as "href" and "data-hx-get" as "hx-get". The four
// animation attributes count only on animation elements.
bool url_attr(std::string_view elem, std::string_view attr) {
  if (attr.starts_with("xlink:")) attr.remove_prefix(6);
  if (attr.starts_with("data-hx-")) attr.remove_prefix(5);
  if (one_of(elem, {"animate", "set", "animatemotion", "animatetransform"}) &&
      one_of(attr, {"to", "from", "values", "by"})) {
    return true;
  }
  return one_of(attr,
                {"href",       "src",       "action",      "formaction",     "data",     "poster",
                 "background", "cite",      "codebase",    "classid",        "dynsrc",   "lowsrc",
                 "longdesc",   "usemap",    "profile",     "icon",           "manifest", "archive",
                 "ping",       "srcset",    "imagesrcset", "hx-get",         "hx-post",  "hx-put",
                 "hx-patch",   "hx-delete", "hx-push-url", "hx-replace-url", "base"});
}

struct Tag {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;  // raw values
  bool end = false;
  bool self_closing = false;
};

// Reads a tag from `s` at `i` (just after '<' or "</", at its first letter); returns the
// position after it, or s.size() when the input ends inside the tag (no token then).
std::size_t read_tag(std::string_view s, std::size_t i, Tag& tag, bool& complete) {
  complete = false;
  // A NUL byte in a tag or attribute name is kept as '?', so the names that form outline keys come
  // out without one.
  auto lower = [](char c) { return c == '\0' ? '?' : core::to_ascii_lower(c); };
  while (i < s.size() && !blank(s[i]) && s[i] != '/' && s[i] != '>') tag.name += lower(s[i++]);
  // Every occurrence counts, repeated names too: the browser keeps the first, but a value that
  // took a name the template repeats later would otherwise seem to add the later one.
  auto add = [&](std::string name, std::string value) {
    tag.attrs.emplace_back(std::move(name), std::move(value));
  };
  // Slashes and blanks both separate attributes: in `<a/b='1' c>` the tag name stops at the slash,
  // b gets "1" and c gets an empty value.
  while (i < s.size()) {
    char c = s[i];
    if (blank(c)) {
      ++i;
      continue;
    }
    if (c == '>') {
      complete = true;
      return i + 1;
    }
    if (c == '/') {
      ++i;
      // The slash counts only directly before '>': `<svg/>` is self-closing, `<svg / >` is not.
      if (i < s.size() && s[i] == '>') {
        tag.self_closing = true;
        complete = true;
        return i + 1;
      }
      continue;
    }
    // An attribute name: its first character may be '='.
    std::string name(1, lower(c));
    ++i;
    // From its second character on, '=' ends the name, so `=b=c` is the attribute "=b" with the
    // value "c".
    while (i < s.size() && !blank(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=') {
      name += lower(s[i++]);
    }
    while (i < s.size() && blank(s[i])) ++i;
    // Blanks may stand before the '='. If none follows, the attribute is empty and `i` already
    // stands on the next name, as in `a b=1`.
    if (i >= s.size() || s[i] != '=') {
      add(std::move(name), "");
      continue;
    }
    ++i;
    while (i < s.size() && blank(s[i])) ++i;
    // In an unquoted value a slash is an ordinary character: `<svg id=a/>` gives the value "a/"
    // and leaves self_closing false, so the svg stays open.
    std::string value;
    if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
      char q = s[i++];
      std::size_t e = s.find(q, i);
      // A '>' inside quotes belongs to the value, so only the matching quote ends it. Without one
      // the rest of the input is used up and `complete` stays false.
      if (e == std::string_view::npos) return s.size();
      value = s.substr(i, e - i);
      i = e + 1;
    } else {
      while (i < s.size() && !blank(s[i]) && s[i] != '>') value += s[i++];
    }
    add(std::move(name), std::move(value));
  }
  return s.size();
}

// The end of a comment whose text starts at `i` (after "<!--").
std::size_t comment_end(std::string_view s, std::size_t i) {
  // "<!-->" and "<!--->" are complete, empty comments; these two tests catch them before the
  // search for "--".
  if (i < s.size() && s[i] == '>') return i + 1;
  if (i + 1 < s.size() && s[i] == '-' && s[i + 1] == '>') return i + 2;
  // Extra dashes before the '>' are skipped and "--!>" closes too. In "a--b--->c" the first pair
  // is followed by b and fails; the second ends the comment and the position of c is returned.
  for (std::size_t j = s.find("--", i); j != std::string_view::npos; j = s.find("--", j + 1)) {
    std::size_t k = j + 2;
    while (k < s.size() && s[k] == '-') ++k;
    if (k < s.size() && s[k] == '>') return k + 1;
    if (k + 1 < s.size() && s[k] == '!' && s[k + 1] == '>') return k + 2;
  }
  return s.size();
}

// The position of the "</script" that ends script data starting at `i`.
std::size_t script_end(std::string_view s, std::size_t i) {
  // Only the double states hide an end tag. In `<!--<script></script></script>` the "<!--" enters
  // the escaped states and "<script" kDouble; the first end tag merely goes back to kEsc, and the
  // second one ends the script.
  enum { kData, kEsc, kEscDash, kEscDashDash, kDouble, kDoubleDash, kDoubleDashDash } st = kData;
  auto script_word_at = [&](std::size_t at) {
    if (!starts_with_nocase(s, at, "script")) return false;
    std::size_t k = at + 6;
    return k < s.size() && (blank(s[k]) || s[k] == '/' || s[k] == '>');
  };
  while (i < s.size()) {
    char c = s[i];
    bool escaped = st == kEsc || st == kEscDash || st == kEscDashDash;
    bool dbl = st == kDouble || st == kDoubleDash || st == kDoubleDashDash;
    if (c == '<') {
      if (!dbl && end_tag_at(s, i, "script")) return i;
      if (st == kData && starts_with_nocase(s, i, "<!--")) {
        // The two dashes of "<!--" already count, so "<!-->" returns to kData at once.
        st = kEscDashDash;
        i += 4;
        continue;
      }
      if (escaped && script_word_at(i + 1)) {
        st = kDouble;
        // Skips '<' and the word but not the character after it, which the loop still has to see.
        // The 8 below counts the slash as well.
        i += 7;
        continue;
      }
      if (dbl && s.size() > i + 1 && s[i + 1] == '/' && script_word_at(i + 2)) {
        st = kEsc;
        i += 8;
        continue;
      }
      // A '<' that starts none of the above breaks a run of dashes, so "--<>" does not leave the
      // escaped states.
      if (st != kData) st = dbl ? kDouble : kEsc;
      ++i;
      continue;
    }
    if (st != kData) {
      if (c == '-') {
        if (st == kEsc)
          st = kEscDash;
        else if (st == kEscDash)
          st = kEscDashDash;
        else if (st == kDouble)
          st = kDoubleDash;
        else if (st == kDoubleDash)
          st = kDoubleDashDash;
      } else if (c == '>' && (st == kEscDashDash || st == kDoubleDashDash)) {
        // "-->" leads back to kData from the double states as well, after which the next end tag
        // ends the script. Further dashes keep the state, so "--->" does the same.
        st = kData;
      } else {
        st = dbl ? kDouble : kEsc;
      }
    }
    ++i;
  }
  return s.size();
}

// An integration point is a foreign element whose children follow the HTML rules again: a div
// inside foreignobject is plain HTML, though the svg around it is still open.
struct Open {
  std::string name;
  bool foreign = false;
  bool integration = false;  // svg foreignObject, desc, title; math text elements
};

// `read` finds the tokens and hands complete tags to start_tag and end_tag, which keep the stack
// of open elements. The stack in turn decides how `read` treats CDATA and what start_tag does with
// script, style and the like. A srcdoc value gets a new Reader with an empty stack.
class Reader {
 public:
  Reader(const Naming& naming, std::string prefix, int depth)
      : naming_(naming), prefix_(std::move(prefix)), depth_(depth) {}

  void read(std::string_view s, Outline& out) {
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t lt = s.find('<', i);
      if (lt == std::string_view::npos || lt + 1 >= s.size()) return;
      // Unless one of the characters below follows, the '<' is text and the search resumes right
      // after it, so "<<b>" still finds the tag.
      i = lt + 1;
      char c = s[i];
      if (c == '!') {
        if (starts_with_nocase(s, i, "!--")) {
          i = comment_end(s, i + 3);
        } else if (s.substr(i).starts_with("![CDATA[") && in_foreign()) {
          // In foreign content a '>' does not end the section. Under HTML the same text falls to
          // the branch below and stops at the first '>'.
          std::size_t e = s.find("]]>", i);
          i = e == std::string_view::npos ? s.size() : e + 3;
        } else {
          std::size_t e = s.find('>', i);
          i = e == std::string_view::npos ? s.size() : e + 1;
        }
      } else if (c == '?') {
        std::size_t e = s.find('>', i);
        i = e == std::string_view::npos ? s.size() : e + 1;
      } else if (c == '/') {
        ++i;
        if (i >= s.size()) return;
        // "</>" yields nothing, and "</" before anything but a letter is passed over to the next
        // '>', like a comment.
        if (s[i] == '>') {
          ++i;
        } else if (core::is_ascii_alpha(s[i])) {
          // Attributes of an end tag are read just to find its real end, past any quoted '>'; only
          // the name is used.
          Tag tag;
          bool complete = false;
          i = read_tag(s, i, tag, complete);
          if (complete) end_tag(tag.name);
        } else {
          std::size_t e = s.find('>', i);
          i = e == std::string_view::npos ? s.size() : e + 1;
        }
      } else if (core::is_ascii_alpha(c)) {
        Tag tag;
        bool complete = false;
        i = read_tag(s, i, tag, complete);
        if (!complete) return;
        i = start_tag(s, i, tag, out);
      }
    }
  }

 private:
  // Not the opposite of html_rules: with an integration point on top both are true.
  bool in_foreign() const { return !open_.empty() && open_.back().foreign; }
  // Whether a start tag now follows the HTML rules (rather than those of foreign content).
  bool html_rules() const {
    return open_.empty() || !open_.back().foreign || open_.back().integration;
  }

  void end_tag(const std::string& name) {
    if (open_.empty()) return;
    // These two end tags leave foreign content, closing elements down to the nearest integration
    // point or HTML element.
    if (in_foreign() && (name == "br" || name == "p")) {
      while (!open_.empty() && open_.back().foreign && !open_.back().integration) open_.pop_back();
      return;
    }
    // Closes the innermost match and all that was opened inside it: with svg, g and a open, "</g>"
    // leaves just svg. A name that is not open changes nothing.
    for (std::size_t k = open_.size(); k-- > 0;) {
      if (open_[k].name == name) {
        open_.resize(k);
        return;
      }
    }
  }

  // Counts the tag and returns where the tokenizer goes on (after raw text, if it opens one).
  std::size_t start_tag(std::string_view s, std::size_t i, const Tag& tag, Outline& out) {
    // Some HTML tags cannot stand in svg or math and close it: in `<svg><g><div>` both svg and g
    // are popped, and the div is then handled as HTML. A font tag does so only with a color, face
    // or size attribute.
    if (!html_rules()) {
      static constexpr std::string_view kBreakout[] = {
          "b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
          "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
          "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
          "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strong",
          "strike", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var"};
      bool font_breakout = tag.name == "font" && [&] {
        for (const auto& a : tag.attrs) {
          if (a.first == "color" || a.first == "face" || a.first == "size") return true;
        }
        return false;
      }();
      bool breakout = font_breakout;
      for (auto b : kBreakout) breakout = breakout || tag.name == b;
      if (breakout) {
        while (!open_.empty() && open_.back().foreign && !open_.back().integration) {
          open_.pop_back();
        }
      }
    }
    count(tag, out);
    // Asked again, because the breakout above may have emptied the stack or uncovered an
    // integration point.
    if (!html_rules()) {
      // Script and style in foreign content come here too, so `read` goes on through their content
      // as markup. A self-closing tag opens nothing.
      if (!tag.self_closing) {
        // Title and desc are integration points in svg only, hence the look for an open svg.
        bool svg_point = one_of(tag.name, {"foreignobject", "desc", "title"}) && svg_depth() > 0;
        bool math_point = one_of(tag.name, {"mi", "mo", "mn", "ms", "mtext"});
        open_.push_back(Open{tag.name, true, svg_point || math_point});
      }
      return i;
    }
    const std::string& n = tag.name;
    if (n == "svg" || n == "math") {
      if (!tag.self_closing) open_.push_back(Open{n, true, false});
      return i;
    }
    if (n == "script") {
      return script_end(s, i);
    }
    if (one_of(n, {"style", "xmp", "iframe", "noembed", "noframes", "noscript", "textarea",
                   "title"})) {
      // What these elements hold is text up to their own end tag. Its position is returned, not
      // the one after it, so that `read` takes it as an ordinary end tag; without one the rest of
      // the input is text.
      for (std::size_t k = i; k < s.size(); ++k) {
        if (s[k] == '<' && end_tag_at(s, k, n)) return k;
      }
      return s.size();
    }
    if (n == "plaintext") return s.size();
    // Outside foreign content nothing needs tracking. Void elements are left out because no end
    // tag would take them off: a br left on top would hide the foreign element below from
    // in_foreign.
    if (!open_.empty() &&
        !one_of(n, {"area", "base", "br", "col", "embed", "hr", "img", "input", "keygen", "link",
                    "meta", "source", "track", "wbr", "param"})) {
      open_.push_back(Open{n, false, false});
    }
    return i;
  }

  int svg_depth() const {
    int d = 0;
    for (const auto& o : open_) d += o.foreign && o.name == "svg" ? 1 : 0;
    return d;
  }

  void count(const Tag& tag, Outline& out) {
    // Renaming affects only the keys. The tests for URL attributes and srcdoc below use the raw
    // names, which a renamed one might not match.
    std::string elem = naming_.rename_elem ? naming_.rename_elem(tag.name, naming_.arg) : tag.name;
    ++out[prefix_ + "e " + elem];
    for (const auto& [raw_name, raw_value] : tag.attrs) {
      std::string attr =
          naming_.rename_attr ? naming_.rename_attr(raw_name, naming_.arg) : raw_name;
      // Without renaming, `<a href="javascript:x">` adds one each to "e a", "a a href" and "u a
      // href".
      ++out[prefix_ + "a " + elem + " " + attr];
      std::string value;
      // Decoding comes first, since "&#106;avascript:" is a script URL only once its reference is
      // resolved.
      detail::decode_attr_refs(value, raw_value);
      if (url_attr(tag.name, raw_name) && runs_script(value)) {
        ++out[prefix_ + "u " + elem + " " + attr];
      }
      // The depth limit ends the recursion: documents at depths 0, 1 and 2 have their srcdoc read,
      // one at depth 3 does not. Each level adds another "srcdoc " to the prefix, which keeps its
      // counts apart.
      if (raw_name == "srcdoc" && depth_ < 3) {
        Reader inner(naming_, prefix_ + "srcdoc ", depth_ + 1);
        inner.read(value, out);
      }
    }
  }

  // Held by reference, so the Naming must outlive the reader.
  const Naming& naming_;
  std::string prefix_;
  int depth_;
  std::vector<Open> open_;  // kept only inside foreign content
};

}  // namespace

bool runs_script(std::string_view url) {
  // Leading blanks and control bytes are skipped, as browsers do. The cast keeps bytes from 0x80
  // up from counting as negative and being skipped too.
  std::size_t i = 0;
  while (i < url.size() && static_cast<unsigned char>(url[i]) <= 0x20) ++i;
  std::string u;
  // Tabs and line breaks are dropped wherever they stand, so "java", a line break and "script:"
  // still match. 32 kept characters are enough, as the longest prefix tested, "data:image/svg",
  // has 14.
  for (; i < url.size() && u.size() < 32; ++i) {
    char c = url[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    u += core::to_ascii_lower(c);
  }
  if (u.starts_with("javascript:") || u.starts_with("vbscript:")) return true;
  // So "data:text/html" and "data:image/svg+xml" give true and "data:image/png" gives false.
  if (!u.starts_with("data:")) return false;
  // Images other than SVG run no script; other data documents may.
  return !u.starts_with("data:image/") || u.starts_with("data:image/svg");
}

Outline outline(std::string_view html, const Naming& naming) {
  Outline out;
  Reader(naming, "", 0).read(html, out);
  return out;
}

}  // namespace halvora::tmpl::fuzz
