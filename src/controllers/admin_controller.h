// The administrator's dashboard.
#pragma once

#include <memory>

#include "lib/core/error.h"
#include "lib/web/context.h"

namespace halvora::controllers {

class AdminController {
 public:
  core::Status Dashboard(web::Context& c) const;  // GET /admin
};

std::shared_ptr<const AdminController> NewAdminController();

}  // namespace halvora::controllers
