// The shared template data of a request: one map under the request local "template_data" that
// every stage and handler of the request writes into.
#pragma once

#include <string_view>

#include "lib/tmpl/value.h"
#include "lib/web/context.h"

namespace halvora::http::middleware {

// Sets `key` to `value` in the request's shared template data, replacing an earlier value.
void SetTemplateData(web::Context& c, std::string_view key, tmpl::Value value);

}  // namespace halvora::http::middleware
