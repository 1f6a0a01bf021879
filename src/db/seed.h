// The development seed: five demonstration accounts, upserted by e-mail address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"
#include "lib/sql/database.h"
#include "src/models/user.h"

namespace halvora::db {

// Restores the five accounts (name, role, verification, password) and creates their
// preferences when missing; other users and changed preferences are left alone.
core::Status Seed(sql::Database& database, std::string_view password);

}  // namespace halvora::db
