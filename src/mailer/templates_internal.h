// Rendering of one template file, for the renderer only.
#pragma once

#include <string>

#include "lib/core/error.h"
#include "src/mailer/templates.h"

namespace halvora::mailer::detail {

// One file rendered with `data`; errors are the reader's or the engine's, unchanged.
core::Result<std::string> renderHTMLFile(const std::string& path, const TemplateData& data);
core::Result<std::string> renderTextFile(const std::string& path, const TemplateData& data);

}  // namespace halvora::mailer::detail
