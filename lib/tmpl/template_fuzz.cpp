// libFuzzer target: any bytes as template text (and as data) must give output or an error.
// The first byte picks the mode; a NUL byte splits the input into two files.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/tmpl/template.h"

using namespace halvora::tmpl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Mode mode = (data[0] & 1) ? Mode::kHtml : Mode::kText;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t nul = text.find('\0');
  Source sources[2] = {{"a.html", text.substr(0, nul)},
                       {"b.html", nul == std::string::npos ? "" : text.substr(nul + 1)}};
  auto set = parse_sources(std::span(sources, nul == std::string::npos ? 1 : 2), mode);
  if (!set) return 0;
  static auto user = RecordType::make("User", {"Name", "Tags"});
  Value data_value = Map{
      {"S", Value(text)},
      {"N", 7},
      {"F", 2.5},
      {"B", true},
      {"L", List{"<x>", 1, nullptr}},
      {"M", Map{{"k", "v"}}},
      {"U", user->value({Value(text), List{"a"}})},
      {"H", SafeHtml{"<b>"}},
      {"E", ""},
      {"SU", SafeUrl{text}},
      {"SA", SafeAttr{text}},
      {"SC", SafeCss{text}},
      {"SJ", SafeJs{text}},
  };
  Limits limits;
  limits.max_steps = 20000;
  limits.max_output = 1 << 20;
  limits.max_call_depth = 50;
  for (const char* name : {"a.html", "b.html", "x", "content"}) {
    if (set->has(name)) (void)set->execute(name, data_value, limits);
  }
  return 0;
}
