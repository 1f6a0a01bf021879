// How values print: the text form used for output, print and %v; the printf verbs.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/tmpl/value.h"

namespace halvora::tmpl::detail {

// Text form: null prints as nothing, lists as "[a b]", maps as "map[k:v]", records as
// "{v1 v2}", times as "2025-03-01 14:05:09 UTC".
void print_value(std::string& out, const Value& v);
// The time in RFC 3339 form, "2025-03-01T14:05:09Z" or with "+01:00".
void print_time_rfc3339(std::string& out, const Time& t);
// Name of the value's type for messages: "string", "int", or the record type's name.
std::string type_name(const Value& v);

// printf formatting: %v %s %d %f %e %g %x %X %o %b %q %t %c %% with flags, width, precision;
// a verb that does not fit its argument prints as "%!d(string=x)", a missing one as
// "%!d(MISSING)".
void format_printf(std::string& out, std::string_view format, std::span<const Value* const> args);

}  // namespace halvora::tmpl::detail
