// The development seed: five demonstration accounts, upserted by e-mail address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"
#include "lib/sql/database.h"
#include "src/models/user.h"

namespace halvora::db {

// The five seed accounts, in order (admin first). Properties hold the seed preferences.
const std::vector<models::User>& seedUsers();

// Restores the five accounts (name, role, verification, password) and creates their
// preferences when missing; other users and changed preferences are left alone.
core::Status Seed(sql::Database& database, std::string_view password);

core::Result<std::string> upsertUser(sql::Database& database, models::User user);
core::Status upsertUserProperties(sql::Database& database, const models::UserProperties& props,
                                  std::string_view userEmail);

}  // namespace halvora::db
