// The contextual escaping pass: follows the HTML around every action of a set's templates and
// records, per instance, how each action's value is escaped.
#pragma once

#include "lib/core/error.h"
#include "lib/tmpl/set_impl.h"

namespace halvora::tmpl::detail {

// Builds `set.entries` and `set.instances` for every template in `set.by_name`. Returns an
// error when a template that no other template calls cannot be escaped; errors of templates
// that are only called are kept in their entries.
core::Status escape_set(SetImpl& set);

// Text mode: one instance per template, calls resolved by name.
void link_text_set(SetImpl& set);

}  // namespace halvora::tmpl::detail
