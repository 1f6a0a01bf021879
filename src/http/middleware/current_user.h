// The current user: resolved from the session on every request, published to the request
// local "current_user" and to the shared template data, and changed at login and logout.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "lib/core/error.h"
#include "lib/web/context.h"
#include "lib/web/session_store.h"
#include "src/db/db.h"
#include "src/models/user.h"
#include "src/repo/user_repo.h"

namespace halvora::http::middleware {

// The user named by the session's "user_id", or none. An id whose user no longer exists is
// removed from the session (only while the session still holds that very id, so a login
// saved meanwhile by another tab survives). Errors: "get session: <cause>", "load current user: <cause>",
// "save session: <cause>".
core::Result<std::optional<models::User>> CurrentUser(web::Context& c, web::SessionStore& store,
                                                      const repo::UserRepo& users);

// The current-user stage: "current_user", and "CurrentUser", "UserLang", "UserTheme" in the
// shared template data, on every request.
web::Handler CurrentUserMiddleware(std::shared_ptr<web::SessionStore> store, db::Handle database);

// The user the current-user stage found for this request, or nullptr.
const models::User* CurrentUserFromContext(web::Context& c);

// Logs `user_id` in: the session's data moves to a freshly generated session id (an id planted
// before the login is worthless afterwards) with "user_id" set, and is saved.
core::Status SetSessionUserID(web::Context& c, std::string_view user_id);

// Removes "user_id" from the session and saves it; other keys stay.
core::Status ClearSessionUser(web::Context& c);

}  // namespace halvora::http::middleware
