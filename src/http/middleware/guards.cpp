/*
 * Both guards decide from what CurrentUserFromContext finds, so they belong behind the
 * current-user stage; a refusal returns the redirect without calling next(), and the handler does
 * not run.
 */
#include "src/http/middleware/guards.h"

#include "src/http/middleware/current_user.h"

namespace halvora::http::middleware {

web::Handler RequireAuth() {
  return [](web::Context& c) -> core::Status {
    if (CurrentUserFromContext(c) == nullptr) return c.redirect("/login");
    return c.next();
  };
}

web::Handler RequireAdmin() {
  return [](web::Context& c) -> core::Status {
    const models::User* user = CurrentUserFromContext(c);
    if (user == nullptr) return c.redirect("/login");
    if (user->Role == "admin") return c.next();
    return c.redirect("/forbidden");
  };
}

}  // namespace halvora::http::middleware
