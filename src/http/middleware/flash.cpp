/*
 * Carries one-time messages between requests in the session. A setter stores text under a key; the
 * consuming stage removes both keys and passes the texts to the template data before calling the
 * next handler. A message set by that handler therefore stays in the session for a later request.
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
    std::string success, error;
    // Read and delete in one step, so a concurrent save of this session is not overwritten.
    auto saved = (*store)->update(c, [&](web::SessionStore::Data& data) {
      if (auto it = data.find(kSessionFlashSuccess); it != data.end()) {
        success = std::move(it->second);
        data.erase(it);
      }
      if (auto it = data.find(kSessionFlashError); it != data.end()) {
        error = std::move(it->second);
        data.erase(it);
      }
    });
    // Nothing is published unless the update succeeded, and a failure here also keeps the next
    // handler from running.
    if (!saved) return saved;
    // An empty message is removed from the session but never published.
    if (!success.empty()) SetTemplateData(c, "FlashSuccess", std::move(success));
    if (!error.empty()) SetTemplateData(c, "FlashError", std::move(error));
    return c.next();
  };
}

core::Status SetFlashSuccess(web::Context& c, std::string_view message) {
  return detail::setFlash(c, kSessionFlashSuccess, message);
}

core::Status detail::setFlash(web::Context& c, std::string_view key, std::string_view message) {
  auto store = session_store(c);
  if (!store) return core::fail(store.error());
  return (*store)->update(c, [&](web::SessionStore::Data& data) {
    // A second message under the same key replaces the first, so only the latest is shown.
    data.insert_or_assign(std::string(key), std::string(message));
  });
}

}  // namespace halvora::http::middleware
