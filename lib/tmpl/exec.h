// Runs an escaped instance of a set against a data value, appending the output.
#pragma once

#include <string>

#include "lib/core/error.h"
#include "lib/tmpl/set_impl.h"

namespace halvora::tmpl::detail {

core::Status execute(const SetImpl& set, int instance, const Value& data, const Limits& limits,
                     std::string& out);

}  // namespace halvora::tmpl::detail
