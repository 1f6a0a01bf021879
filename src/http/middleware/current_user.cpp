#include "src/http/middleware/current_user.h"

#include "lib/core/text.h"
#include "src/http/middleware/internal.h"
#include "src/http/middleware/session.h"
#include "src/http/middleware/template_data.h"
#include "src/models/template_values.h"

namespace halvora::http::middleware {

namespace {

using CurrentUserLocal = std::optional<models::User>;

// A stored value counts as a user id only when it is not blank; the id is the trimmed text.
std::optional<std::string> normalizeUserID(std::string_view stored) {
  std::string_view id = core::trim_space(stored);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

void publish(web::Context& c, const CurrentUserLocal& user) {
  if (!user) {
    SetTemplateData(c, "CurrentUser", tmpl::Value());
    SetTemplateData(c, "UserLang", "");
    SetTemplateData(c, "UserTheme", "");
    return;
  }
  SetTemplateData(c, "CurrentUser", models::to_template_value(*user));
  const models::UserProperties& props = user->Properties;
  SetTemplateData(c, "UserLang", core::trim_space(props.Lang));
  SetTemplateData(c, "UserTheme", props.UserId.empty() ? "" : (props.Dark ? "dark" : "light"));
}

}  // namespace

core::Result<std::optional<models::User>> CurrentUser(web::Context& c, web::SessionStore& store,
                                                      const repo::UserRepo& users) {
  auto read = store.get(c, kSessionUserID);
  if (!read) return core::fail_wrap("get session", read.error());
  if (!*read) return std::nullopt;
  const std::string& stored = **read;
  auto id = normalizeUserID(stored);
  if (!id) return std::nullopt;

  auto user = users.FindByID(*id);
  if (!user) return core::fail_wrap("load current user", user.error());
  if (*user) return user;

  // The user is gone. Drop the id in one step of the store, and only if it is still the stale
  // one: a login saved by another request since our read must not be wiped.
  auto saved = store.update(c, web::SessionEdit().erase_if(std::string(kSessionUserID), stored));
  if (!saved) return core::fail_wrap("save session", saved.error());
  return std::nullopt;
}

web::Handler CurrentUserMiddleware(std::shared_ptr<web::SessionStore> store, db::Handle database) {
  return [store = std::move(store),
          users = repo::NewUserRepo(std::move(database))](web::Context& c) -> core::Status {
    auto user = CurrentUser(c, *store, users);
    if (!user) return core::fail(user.error());
    publish(c, *user);
    c.set_local(std::string(kLocalCurrentUser), std::move(*user));
    return c.next();
  };
}

const models::User* CurrentUserFromContext(web::Context& c) {
  const auto* user = c.local_as<CurrentUserLocal>(kLocalCurrentUser);
  return user != nullptr && user->has_value() ? &**user : nullptr;
}

core::Status SetSessionUserID(web::Context& c, std::string_view user_id) {
  auto store = detail::session_store(c);
  if (!store) return core::fail(store.error());
  // A fresh id at login: whoever knew the id before (a planted cookie) holds nothing now.
  return (*store)->regenerate(
      c, web::SessionEdit().set(std::string(kSessionUserID), std::string(user_id)));
}

core::Status ClearSessionUser(web::Context& c) {
  auto store = detail::session_store(c);
  if (!store) return core::fail(store.error());
  return (*store)->update(c, web::SessionEdit().erase(std::string(kSessionUserID)));
}

}  // namespace halvora::http::middleware
