// Records as the page templates see them. The password hash is left out on purpose: no page or
// fragment can show it, whatever a template asks for.
#pragma once

#include "lib/tmpl/value.h"
#include "src/models/user.h"

namespace halvora::models {

// A "UserProperties" record: UserId, Lang, Dark.
tmpl::Value to_template_value(const UserProperties& props);

// A "User" record: ID, Name, Email, EmailVerified, Role, Properties, CreatedAt, UpdatedAt
// (times in the server's local zone). There is no PasswordHash field.
tmpl::Value to_template_value(const User& user);
// The same, taking the texts over (a listing builds its page from records it no longer needs).
tmpl::Value to_template_value(UserProperties&& props);
tmpl::Value to_template_value(User&& user);

}  // namespace halvora::models
