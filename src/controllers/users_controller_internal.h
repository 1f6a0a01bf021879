// The listing parameters of the user browser, read from the query string.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/core/error.h"
#include "lib/web/context.h"
#include "src/services/users_service.h"

namespace halvora::controllers::detail {

// A decimal integer (optional "+" or "-", digits only, within int64); `fallback` when the text
// is no such number or the number is 0 or less.
std::int64_t parseIntOrDefault(std::string_view text, std::int64_t fallback);

// "page" (1), "pageSize" (10), "q" (trimmed), "sort" ("id"), "dir" ("asc") handed to the
// service; "list users: <cause>" on failure.
core::Result<services::UsersPage> queryPage(const web::Context& c,
                                            const services::UsersService& users);

}  // namespace halvora::controllers::detail
