// Files from a directory under a URL prefix, for GET and HEAD. A served file ends the pipeline;
// a missing or refused one passes the request on untouched.
#pragma once

#include <string>
#include <string_view>

#include "lib/web/context.h"

namespace halvora::web {

// The stage that serves `root` under `prefix` (register it with App::add_stage for kGetHead).
Handler static_files(std::string prefix, std::string root);

// The file below `root` that the URL rest `rest` names: percent-decoded and normalised so that
// ".." cannot climb above `root`. None for a malformed escape or a NUL byte.
std::optional<std::string> resolve_static_path(std::string_view root, std::string_view rest);

// A content type from the file extension, or from the first bytes when the extension is unknown.
std::string content_type_for(std::string_view file_name, std::string_view head);

}  // namespace halvora::web
