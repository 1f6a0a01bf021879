/*
 * Makes the session store reachable for the rest of a request: serve_with puts a pointer to it in
 * the request locals, and session_store reads it back. Both stage forms go through serve_with, the
 * second after its cross-site check.
 */
#include "src/http/middleware/session.h"

#include "src/http/middleware/internal.h"

namespace halvora::http::middleware {

namespace {

// Attaches the store, runs the rest of the chain, then lets the store check the reply.
core::Status serve_with(web::Context& c, web::SessionStore& store) {
  // The local is a bare pointer; the shared_ptr captured by the stage keeps the store alive.
  c.set_local(std::string(kLocalSessionStore), &store);
  core::Status st = c.next();
  // Runs also when the chain failed; the chain's status is still what goes back.
  store.finish(c);
  return st;
}

}  // namespace

web::Handler SessionStoreMiddleware(std::shared_ptr<web::SessionStore> store) {
  return
      [store = std::move(store)](web::Context& c) -> core::Status { return serve_with(c, *store); };
}

web::Handler SessionStoreMiddleware(std::shared_ptr<web::SessionStore> store,
                                    SameSitePolicy same_site) {
  return [store = std::move(store),
          same_site = std::move(same_site)](web::Context& c) -> core::Status {
    if (cross_site_write(c, same_site))
      return core::fail(web::http_error(403, "cross-site request refused"));
    return serve_with(c, *store);
  };
}

core::Result<web::SessionStore*> detail::session_store(web::Context& c) {
  auto* store = c.local_as<web::SessionStore*>(kLocalSessionStore);
  if (store == nullptr || *store == nullptr) return core::fail("session store not available");
  return *store;
}

}  // namespace halvora::http::middleware
