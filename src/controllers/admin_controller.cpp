#include "src/controllers/admin_controller.h"

#include "lib/tmpl/template.h"
#include "src/controllers/render_internal.h"

namespace halvora::controllers {

std::shared_ptr<const AdminController> NewAdminController() {
  return std::make_shared<const AdminController>();
}

core::Status AdminController::Dashboard(web::Context& c) const {
  return detail::render_admin(c, {"web/templates/admin/dashboard.html"},
                              {{"Title", "Admin Dashboard"}, {"NavSection", "admin"}});
}

}  // namespace halvora::controllers
