// Page rendering shared by the controllers: the layout, a section's navigation bar, the
// language dropdown, the flash template and a page file, parsed from disk on every render.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/core/error.h"
#include "lib/tmpl/template.h"
#include "lib/tmpl/value.h"
#include "lib/web/context.h"

namespace halvora::controllers::detail {

inline constexpr std::string_view kLayoutFile = "web/templates/layout.html";
inline constexpr std::string_view kLanguageDropdownFile =
    "web/templates/partials/language_dropdown.html";
inline constexpr std::string_view kFlashFile = "web/templates/public/_flash.html";

// Public pages: the shared template data, then `page_data` over it; "Title" "Halvora" and
// "NavSection" "public" when missing. The page file lies in web/templates/public.
core::Status renderPublic(web::Context& c, std::string_view page, const tmpl::Map& page_data);
// The same for the private section ("NavSection" "private", web/templates/private).
core::Status renderPrivate(web::Context& c, std::string_view page, const tmpl::Map& page_data);

// Administration pages: `page_data` first, the shared template data over it. The files are the
// layout's, the admin navigation bar's and then `pages` (paths from the working directory).
core::Status render_admin(web::Context& c, std::initializer_list<std::string_view> pages,
                          tmpl::Map page_data);

// The path of `page` in `dir`, joined with one separator and cleaned of "." and ".." parts.
std::string page_file(std::string_view dir, std::string_view page);

// A copy of the shared template data; empty when the request has none.
tmpl::Map localsTemplateData(web::Context& c);

// Executes "layout.html" of `set` with `view`. The page is built in memory and becomes the
// body only when it is complete, so a failure leaves no partial page behind.
core::Status executeLayout(web::Context& c, const tmpl::Set& set, const tmpl::Map& view);

// Executes the fragment `name` of `set` with `data` the same way.
core::Status execute_fragment(web::Context& c, const tmpl::Set& set, std::string_view name,
                              tmpl::Map data);

}  // namespace halvora::controllers::detail
