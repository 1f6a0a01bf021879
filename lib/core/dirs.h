// Directory creation shared by the places that write files below a configured directory.
#pragma once

#include <string>

#include "lib/core/error.h"

namespace halvora::core {

// mkdir -p with 0755 (before the umask): each missing level, parents first; an existing
// directory along the way is fine. Errors read "mkdir <path>: <reason>", with "Not a
// directory" when a level exists as something else; an empty `dir` is "No such file or
// directory".
Status make_dirs(const std::string& dir);

}  // namespace halvora::core
