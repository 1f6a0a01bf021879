// The seed's table and its two upserts, for the seed and its tests only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"
#include "lib/sql/database.h"
#include "src/models/user.h"

namespace halvora::db::detail {

// The five seed accounts, in order (admin first). Properties hold the seed preferences.
const std::vector<models::User>& seedUsers();

core::Result<std::string> upsertUser(sql::Database& database, models::User user);
core::Status upsertUserProperties(sql::Database& database, const models::UserProperties& props,
                                  std::string_view userEmail);

}  // namespace halvora::db::detail
