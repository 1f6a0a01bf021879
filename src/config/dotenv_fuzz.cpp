// Any bytes must parse or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/config/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto defs =
      halvora::config::parse_dotenv(std::string_view(reinterpret_cast<const char*>(data), size));
  if (defs) {
    for (const auto& [name, value] : *defs) {
      if (name.empty()) __builtin_trap();  // a definition always has a name
    }
  }
  return 0;
}
