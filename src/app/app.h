// Assembly of the application from its settings: CORS, the session store (memory or Redis),
// the routes.
#pragma once

#include <memory>

#include "lib/core/error.h"
#include "lib/web/app.h"
#include "lib/web/cors.h"
#include "lib/web/session_store.h"
#include "src/config/config.h"

namespace halvora::app {

// The HTTP application ready to serve; "config is nil" without settings, else the refusal of
// the CORS layer or the session store, or "register routes: <cause>".
core::Result<std::shared_ptr<web::App>> NewApp(const config::Config* cfg);

// The session settings that the application hands to the HTTP layer (the session benchmark
// builds its store from them too).
web::SessionOptions session_options(const config::Config& cfg);

}  // namespace halvora::app
