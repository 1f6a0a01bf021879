/*
 * Renders the dashboard by merging page keys with shared template data and passing the view and a
 * parsed template set to the common layout renderer.
 */
#include "src/controllers/admin_controller.h"

#include "lib/tmpl/template.h"
#include "src/controllers/render_internal.h"

namespace halvora::controllers {

// The controller has no fields, so one const instance can be shared between requests.
std::shared_ptr<const AdminController> NewAdminController() {
  return std::make_shared<const AdminController>();
}

core::Status AdminController::Dashboard(web::Context& c) const {
  // The page's own keys first, the shared template data over them.
  tmpl::Map view{{"Title", "Admin Dashboard"}, {"NavSection", "admin"}};
  for (auto& [key, value] : detail::localsTemplateData(c)) view.insert_or_assign(key, value);
  auto set =
      tmpl::parse_files({std::string(detail::kLayoutFile), "web/templates/admin/_navbar.html",
                         std::string(detail::kLanguageDropdownFile),
                         std::string(detail::kFlashFile), "web/templates/admin/dashboard.html"},
                        tmpl::Mode::kHtml);
  // Must precede the use of *set, which holds no templates after a failed parse.
  if (!set) return core::fail(set.error());
  return detail::executeLayout(c, *set, view);
}

}  // namespace halvora::controllers
