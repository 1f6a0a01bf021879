// The sink's file-name cleaning, for the sink and its tests only.
#pragma once

#include <string>
#include <string_view>

namespace halvora::mailer::detail {

// The recipient made safe for a file name: trimmed, "unknown" when blank, and every run of
// characters outside A-Z a-z 0-9 "@" "." "_" "-" replaced by one "_".
std::string sanitizeRecipient(std::string_view to);

}  // namespace halvora::mailer::detail
