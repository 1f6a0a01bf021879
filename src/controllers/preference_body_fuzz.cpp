// Untrusted preference bodies through every reader (JSON, XML, URL-encoded, multipart). Any
// crash or sanitizer report is a bug; the seeds hold 4 MiB bodies, which the readers must
// finish well within the replay's time bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/controllers/preference_body_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line, if any, plays the content type; the rest the body.
  auto nl = input.find('\n');
  std::string_view type = nl == std::string_view::npos ? std::string_view{} : input.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? input : input.substr(nl + 1);
  using halvora::controllers::detail::read_preference_body;
  auto value = read_preference_body(type, body, {"lang", "Lang"});
  // What is read is part of the body: nothing is made up.
  if (value && value->size() > body.size()) __builtin_trap();
  return 0;
}
