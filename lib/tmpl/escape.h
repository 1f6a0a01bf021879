// The contextual escaping pass: follows the HTML around every action of a set's templates and
// records, per instance, how each action's value is escaped.
#pragma once

#include <string_view>

#include "lib/core/error.h"
#include "lib/tmpl/set_impl.h"

namespace halvora::tmpl::detail {

// Builds `set.entries` and `set.instances` for every template in `set.by_name`. Returns an
// error when a template that no other template calls cannot be escaped; errors of templates
// that are only called are kept in their entries. With an `entry`, only that template and the
// ones it calls are escaped, and it alone gets an entry (its error is the set's).
core::Status escape_set(SetImpl& set, std::string_view entry = {});

// Text mode: one instance per template, calls resolved by name.
void link_text_set(SetImpl& set);

}  // namespace halvora::tmpl::detail
