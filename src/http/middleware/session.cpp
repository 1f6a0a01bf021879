#include "src/http/middleware/session.h"

#include "src/http/middleware/internal.h"

namespace halvora::http::middleware {

web::Handler SessionStoreMiddleware(std::shared_ptr<web::SessionStore> store) {
  return [store = std::move(store)](web::Context& c) -> core::Status {
    c.set_local(std::string(kLocalSessionStore), store.get());
    core::Status st = c.next();
    store->finish(c);
    return st;
  };
}

web::Handler SessionStoreMiddleware(std::shared_ptr<web::SessionStore> store,
                                    SameSitePolicy same_site) {
  return [store = std::move(store),
          same_site = std::move(same_site)](web::Context& c) -> core::Status {
    if (cross_site_write(c, same_site))
      return core::fail(web::http_error(403, "cross-site request refused"));
    c.set_local(std::string(kLocalSessionStore), store.get());
    core::Status st = c.next();
    store->finish(c);
    return st;
  };
}

core::Result<web::SessionStore*> detail::sessionStore(web::Context& c) {
  auto* store = c.local_as<web::SessionStore*>(kLocalSessionStore);
  if (store == nullptr || *store == nullptr) return core::fail("session store not available");
  return *store;
}

}  // namespace halvora::http::middleware
