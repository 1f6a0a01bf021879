// Reader for dotenv-format settings files: `NAME=value` statements with quoting, escapes,
// `export`, `:` separators, comments and `$NAME` references to earlier definitions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/error.h"

namespace halvora::config {

// The definitions of `text` in file order; a name defined twice appears twice.
core::Result<std::vector<std::pair<std::string, std::string>>> parse_dotenv(std::string_view text);

// Reads `path` and sets every variable it defines that the process environment does not
// already hold (even with an empty value). A missing file is not an error.
core::Status apply_dotenv_file(const std::string& path);

}  // namespace halvora::config
