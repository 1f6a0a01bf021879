// The user account record (table users) and its preferences (table user_properties).
#pragma once

#include <string>

#include "lib/core/time.h"

namespace halvora::models {

// At most one row per user; an empty UserId means the user has no preferences yet.
struct UserProperties {
  std::string UserId;
  std::string Lang;
  bool Dark = false;
};

struct User {
  std::string ID;  // random UUID, assigned on insertion
  std::string Name;
  std::string Email;
  std::string PasswordHash;
  bool EmailVerified = false;
  std::string Role;           // "user" (default) or "admin"
  UserProperties Properties;  // loaded by FindByID / FindByEmail, never written with the user
  core::Instant CreatedAt{};
  core::Instant UpdatedAt{};
};

// JSON form of the preferences: {"user_id":...,"lang":...,"dark":...}.
std::string to_json(const UserProperties& props);

}  // namespace halvora::models
