// Route guards: anonymous visitors go to /login, users without the administrator role to
// /forbidden (302 both).
#pragma once

#include "lib/web/context.h"

namespace halvora::http::middleware {

web::Handler RequireAuth();

// The role must be exactly "admin" (case-sensitive, no trimming).
web::Handler RequireAdmin();

}  // namespace halvora::http::middleware
