// The session-store stage, and the request locals and session keys the middleware shares.
#pragma once

#include <memory>
#include <string_view>

#include "lib/core/error.h"
#include "lib/web/context.h"
#include "lib/web/session_store.h"
#include "src/http/middleware/same_site.h"

namespace halvora::http::middleware {

// Request locals.
inline constexpr std::string_view kLocalSessionStore = "session_store";
inline constexpr std::string_view kLocalCurrentUser = "current_user";
inline constexpr std::string_view kLocalTemplateData = "template_data";

// Session keys; all values are text.
inline constexpr std::string_view kSessionUserID = "user_id";
inline constexpr std::string_view kSessionFlashSuccess = "flash_success";
inline constexpr std::string_view kSessionFlashError = "flash_error";

// Puts the application's session store under "session_store" and passes the request on.
web::Handler SessionStoreMiddleware(std::shared_ptr<web::SessionStore> store);
// The same, first refusing (403) a state-changing request sent from another site, before any
// session is read or written (see same_site.h).
web::Handler SessionStoreMiddleware(std::shared_ptr<web::SessionStore> store,
                                    SameSitePolicy same_site);

}  // namespace halvora::http::middleware
