/*
 * Carries one-time messages from one request to a later one through the session. SetFlashSuccess
 * stores a text by way of setFlash; the ConsumeFlash stage takes the stored texts out again and
 * puts them in the shared template data before the rest of the chain runs.
 */
#include "src/http/middleware/flash.h"

#include "src/http/middleware/internal.h"
#include "src/http/middleware/session.h"
#include "src/http/middleware/template_data.h"

namespace halvora::http::middleware {

web::Handler ConsumeFlash() {
  return [](web::Context& c) -> core::Status {
    auto store = detail::session_store(c);
    if (!store) return core::fail(store.error());
    // Read and delete in one step: a flash is shown once, and a concurrent save of this
    // session is not overwritten.
    web::SessionStore::Data taken;
    auto saved = (*store)->update(c,
                                  web::SessionEdit()
                                      .take(std::string(kSessionFlashSuccess))
                                      .take(std::string(kSessionFlashError)),
                                  &taken);
    // When the session cannot be updated the request stops here with that error, and the later
    // handlers do not run.
    if (!saved) return saved;
    std::string success, error;
    if (auto it = taken.find(kSessionFlashSuccess); it != taken.end()) success = std::move(it->second);
    if (auto it = taken.find(kSessionFlashError); it != taken.end()) error = std::move(it->second);
    // An empty text is treated like a missing one: the template key is not set.
    if (!success.empty()) SetTemplateData(c, "FlashSuccess", std::move(success));
    if (!error.empty()) SetTemplateData(c, "FlashError", std::move(error));
    return c.next();
  };
}

core::Status SetFlashSuccess(web::Context& c, std::string_view message) {
  return detail::setFlash(c, kSessionFlashSuccess, message);
}

// Accepts any session key, but ConsumeFlash takes out only the two it names; a message under
// another key would stay in the session.
core::Status detail::setFlash(web::Context& c, std::string_view key, std::string_view message) {
  auto store = session_store(c);
  if (!store) return core::fail(store.error());
  return (*store)->update(c, web::SessionEdit().set(std::string(key), std::string(message)));
}

}  // namespace halvora::http::middleware
