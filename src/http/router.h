// The request pipeline and route table of the application.
#pragma once

#include <memory>

#include "lib/core/error.h"
#include "lib/web/app.h"
#include "lib/web/session_store.h"
#include "src/config/config.h"
#include "src/db/db.h"

namespace halvora::http {

// Registers, in the order a request meets them: the static files under "/static", the
// session-store, current-user, flash and build-hash stages, then the route table with the
// "/private" and "/admin" groups and their guards. Builds the account and listing services and
// the three controllers once; the mail transport may refuse the settings
// ("init auth service: <cause>").
core::Status RegisterRoutes(web::App& app, std::shared_ptr<web::SessionStore> store,
                            const db::Handle& database, const config::Config& cfg);

}  // namespace halvora::http
