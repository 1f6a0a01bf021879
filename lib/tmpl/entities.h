// Character references as a browser decodes them in attribute values: every named reference
// of HTML (longest match, legacy names without ';'), numeric references of any length.
#pragma once

#include <string>
#include <string_view>

namespace halvora::tmpl::detail {

// Appends `s` with its character references decoded, by the rules for attribute values: a
// named reference without ';' followed by '=' or a letter or digit stays as it is.
void decode_attr_refs(std::string& out, std::string_view s);

// True when `s` ends in what may still grow into a character reference ("&", "&am", "&#3"):
// text or a value that follows could complete it.
bool ends_in_open_ref(std::string_view s);

}  // namespace halvora::tmpl::detail
