// The administrators' user browser: the full page, the table fragment and one user's details.
#pragma once

#include <memory>

#include "lib/core/error.h"
#include "lib/web/context.h"
#include "src/services/users_service.h"

namespace halvora::controllers {

class UsersController {
 public:
  explicit UsersController(std::shared_ptr<const services::UsersService> users)
      : users_(std::move(users)) {}

  core::Status Index(web::Context& c) const;  // GET /admin/users
  core::Status Table(web::Context& c) const;  // GET /admin/users/table: "users_table"
  core::Status Modal(web::Context& c) const;  // GET /admin/users/:id/modal: "users_modal"

 private:
  std::shared_ptr<const services::UsersService> users_;
};

std::shared_ptr<const UsersController> NewUsersController(
    std::shared_ptr<const services::UsersService> users);

}  // namespace halvora::controllers
