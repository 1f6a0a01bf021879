// The user listing as the administration templates see it.
#pragma once

#include "lib/tmpl/value.h"
#include "src/services/users_service.h"

namespace halvora::controllers {

// A "UsersPage" record: Users (User records without password hashes), Total, Page, PageSize,
// TotalPages, HasPrev, HasNext, PrevPage, NextPage, Sort, Dir, Q.
tmpl::Value to_template_value(const services::UsersPage& page);
// The same, taking the users' texts over.
tmpl::Value to_template_value(services::UsersPage&& page);

}  // namespace halvora::controllers
