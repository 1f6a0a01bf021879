// libFuzzer target: any bytes as template text (and as data) must give output or an error.
// The first byte picks the mode; a NUL byte splits the input into two files.
//
// In HTML mode it also checks the escaping: each hostile value below, put in every string of
// the data, must add no element, no attribute and no script-running URL to the page that the
// same template gives with a plain value of the same length (lower-case letters). The two
// renders are compared only when they took the same branches: the executor records, for every
// if/with, range and and/or it evaluates, the node and the way it went (the branch, the number
// of iterations, the operand that decided), and the records must be equal. With equal records
// both renders ran the same text and actions in the same order; an action's value differs only
// where it came from the varied strings, as an untrusted value (no function makes a trusted
// value, the trusted values of the data are fixed, and the data's keys are upper-case, which no
// varied string holds, so no lookup reaches other data through them). Names that a value chose
// (an attribute or tag name built from it) are counted as "*": in the plain render a run of
// the plain letter, in the hostile render the filter's "unsafe-attr" or a harmless name taken
// from the hostile value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/core/text.h"
#include "lib/tmpl/branch_trace.h"
#include "lib/tmpl/fuzz_outline.h"
#include "lib/tmpl/template.h"

using namespace halvora::tmpl;

namespace {

const char* const kEntries[] = {"a.html", "b.html", "x", "content"};

Value data_for(const std::string& text, const Value& trusted_url, const Value& trusted_attr,
               const Value& trusted_css, const Value& trusted_js) {
  static auto user = RecordType::make("User", {"Name", "Tags"});
  return Map{
      {"S", Value(text)},
      {"N", 7},
      {"F", 2.5},
      {"B", true},
      {"L", List{"<x>", 1, nullptr, Value(text)}},
      {"M", Map{{"k", Value(text)}}},
      {"U", user->value({Value(text), List{"a", Value(text)}})},
      {"H", SafeHtml{"<b>"}},
      {"E", ""},
      {"SU", trusted_url},
      {"SA", trusted_attr},
      {"SC", trusted_css},
      {"SJ", trusted_js},
  };
}

// Lower-case only (see above): no varied string may spell a key of the data.
const std::string_view kHostile[] = {
    "\"><script>alert(1)</script>",
    "' onmouseover=x '",
    "\" onclick=alert(1) x=\"",
    " onfocus=alert(1) autofocus ",
    "javascript:alert(1)",
    " \tjava\tscript:alert(1)",
    "\x01vbscript:x",
    "data:text/html,<b>x</b>",
    "</textarea></title></style></script><img src=x onerror=1>",
    "--><b>",
    "--!><i>",
    "<!--<script>",
    "]]><svg onload=1>",
    "&lt;b&gt;&#60;i&#62;",
    "`x` =y",
    "/><p>",
    std::string_view("\0<u>", 4),
};

constexpr char kPlainLetter = 'q';

bool dangerous_attr(std::string_view n) {
  return n.starts_with("on") || n.starts_with("hx-") || n.starts_with("data-hx-") ||
         n.find("src") != std::string_view::npos || n.find("href") != std::string_view::npos ||
         n == "style" || n == "action" || n == "formaction" || n == "data" || n == "is" ||
         n == "type" || n == "http-equiv" || n == "xmlns" || n == "attributename" ||
         n == "poster" || n == "background" || n == "values" || n == "to" || n == "from";
}

bool known_elem(std::string_view n) {
  for (std::string_view e :
       {"script",   "style",     "iframe",  "img",   "svg",     "math",     "object",   "embed",
        "a",        "form",      "base",    "meta",  "link",    "textarea", "title",    "frame",
        "frameset", "input",     "button",  "video", "audio",   "source",   "noscript", "template",
        "xmp",      "plaintext", "b",       "i",     "u",       "p",        "body",     "html",
        "head",     "select",    "details", "image", "animate", "set"}) {
    if (n == e) return true;
  }
  return false;
}

struct Folding {
  std::string hostile;  // lower-cased
};

// Names a value may have chosen become "*": the filter's name for a refused attribute name,
// runs of the plain letter, and a harmless name found in the hostile value. Both renders fold
// alike, so a name the template wrote itself is counted the same in both.
std::string fold_attr(std::string_view name, const void* arg) {
  const auto* f = static_cast<const Folding*>(arg);
  constexpr std::string_view kRefused = "unsafe-attr";
  std::string n;
  for (std::size_t from = 0;;) {
    const std::size_t at = name.find(kRefused, from);
    n.append(name.substr(from, at - from));
    if (at == std::string_view::npos) break;
    n += '*';
    from = at + kRefused.size();
  }
  if (!dangerous_attr(n) && !n.empty() && f->hostile.find(n) != std::string::npos) return "*";
  std::string out;
  for (std::size_t i = 0; i < n.size();) {
    if (n[i] == kPlainLetter) {
      while (i < n.size() && n[i] == kPlainLetter) ++i;
      out += '*';
    } else {
      out += n[i++];
    }
  }
  return out;
}

std::string fold_elem(std::string_view name, const void* arg) {
  const auto* f = static_cast<const Folding*>(arg);
  if (!known_elem(name) && f->hostile.find(name) != std::string::npos) return "*";
  if (!name.empty() && name.find_first_not_of(kPlainLetter) == std::string_view::npos) return "*";
  return std::string(name);
}

struct Render {
  bool ok = false;
  std::string html;
  detail::BranchTrace trace;
};

Render render(const Set& set, const char* name, const Value& data, const Limits& limits) {
  Render r;
  detail::branch_trace = &r.trace;
  auto out = set.execute(name, data, limits);
  detail::branch_trace = nullptr;
  if (out) {
    r.ok = true;
    r.html = std::move(*out);
  }
  return r;
}

[[noreturn]] void report(std::string_view what, std::string_view feature, std::string_view hostile,
                         const Render& plain, const Render& bad) {
  std::fprintf(stderr, "escaping oracle: the hostile value %s adds %.*s\n",
               std::string(hostile).c_str(), static_cast<int>(feature.size()), feature.data());
  std::fprintf(stderr, "%.*s\nplain render:\n%s\nhostile render:\n%s\n",
               static_cast<int>(what.size()), what.data(), plain.html.c_str(), bad.html.c_str());
  std::abort();
}

void check_escaping(const Set& set, const Limits& limits) {
  Value trusted_url = SafeUrl{"/u"}, trusted_attr = SafeAttr{"title"}, trusted_css = SafeCss{"red"},
        trusted_js = SafeJs{"1"};
  for (const char* name : kEntries) {
    if (!set.has(name)) continue;
    std::size_t plain_len = 0;
    Render plain;
    for (std::string_view hostile : kHostile) {
      if (plain_len != hostile.size()) {
        plain_len = hostile.size();
        plain = render(set, name,
                       data_for(std::string(plain_len, kPlainLetter), trusted_url, trusted_attr,
                                trusted_css, trusted_js),
                       limits);
      }
      if (!plain.ok) continue;
      Render bad =
          render(set, name,
                 data_for(std::string(hostile), trusted_url, trusted_attr, trusted_css, trusted_js),
                 limits);
      if (!bad.ok || bad.trace != plain.trace) continue;
      Folding folding{halvora::core::ascii_lower(hostile)};
      fuzz::Naming naming{fold_elem, fold_attr, &folding};
      auto want = fuzz::outline(plain.html, naming);
      auto got = fuzz::outline(bad.html, naming);
      for (const auto& [feature, n] : got) {
        auto it = want.find(feature);
        if (it == want.end() || it->second < n) report(name, feature, hostile, plain, bad);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Mode mode = (data[0] & 1) ? Mode::kHtml : Mode::kText;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t nul = text.find('\0');
  Source sources[2] = {{"a.html", text.substr(0, nul)},
                       {"b.html", nul == std::string::npos ? "" : text.substr(nul + 1)}};
  auto set = parse_sources(std::span(sources, nul == std::string::npos ? 1 : 2), mode);
  if (!set) return 0;
  Limits limits;
  limits.max_steps = 20000;
  limits.max_output = 1 << 20;
  limits.max_call_depth = 50;
  Value data_value = data_for(text, SafeUrl{text}, SafeAttr{text}, SafeCss{text}, SafeJs{text});
  for (const char* name : kEntries) {
    if (set->has(name)) (void)set->execute(name, data_value, limits);
  }
  if (mode == Mode::kHtml) check_escaping(*set, limits);
  return 0;
}
