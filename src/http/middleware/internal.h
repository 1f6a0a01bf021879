// Helpers shared by the middleware stages and operations; not for handlers.
#pragma once

#include <string_view>

#include "lib/core/error.h"
#include "lib/tmpl/value.h"
#include "lib/web/context.h"
#include "lib/web/session_store.h"

namespace halvora::http::middleware::detail {

// The store under "session_store", or the error "session store not available".
core::Result<web::SessionStore*> session_store(web::Context& c);

// The request's shared template data, created empty on first use.
tmpl::Map& templateData(web::Context& c);
void setTemplateData(web::Context& c, std::string_view key, tmpl::Value value);

// Stores `message` under the session key `key` and saves the session.
core::Status setFlash(web::Context& c, std::string_view key, std::string_view message);

}  // namespace halvora::http::middleware::detail
