// The JavaScript part of the context scanner: strings, template literals, regular expressions
// and comments, read the way a browser's JavaScript parser reads them.
#pragma once

#include <string_view>

#include "lib/tmpl/context.h"

namespace halvora::tmpl::detail {

// One step in a JavaScript state (Js, JsDqStr, ..., JsBlockCmt); returns the bytes consumed.
std::size_t js_inner_step(EscapeContext& c, std::string_view s);

// Resets what a JavaScript token before a value told about the next one.
void js_after_value(EscapeContext& c);

}  // namespace halvora::tmpl::detail
