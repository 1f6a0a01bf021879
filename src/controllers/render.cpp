/*
 * Renders pages by merging the request's shared template data with the caller's, parsing the
 * layout and its companion files into one set, and executing it. Public and private pages share
 * one routine and differ only in their Section; there the page data wins over the shared data,
 * while on admin pages the shared data wins. Each successful parse leads to execute_fragment, the
 * one place that sets the page headers and sends the body.
 */
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "src/controllers/page_headers.h"
#include "src/controllers/render_internal.h"
#include "src/http/middleware/session.h"

namespace halvora::controllers::detail {

namespace {

// What sets one section apart: the fallback "NavSection" value, the folder of its pages and its
// navigation bar file.
struct Section {
  std::string_view default_nav;
  std::string_view dir;
  std::string_view navbar;
};

constexpr Section kPublic{"public", "web/templates/public", "web/templates/public/_navbar.html"};
constexpr Section kPrivate{"private", "web/templates/private",
                           "web/templates/private/_navbar.html"};
constexpr std::string_view kDefaultTitle = "Halvora";
constexpr std::string_view kAdminNavbar = "web/templates/admin/_navbar.html";

// The part after the last slash, "layout.html" for kLayoutFile, or the whole path if it has none.
// The result is a view into `path`.
std::string_view base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

core::Status render(web::Context& c, const Section& section, std::string_view page,
                    const tmpl::Map& page_data) {
  // Order matters: page data overwrites the shared values first, then try_emplace fills in only
  // the keys that both left out.
  tmpl::Map view = localsTemplateData(c);
  for (const auto& [key, value] : page_data) view.insert_or_assign(key, value);
  view.try_emplace("Title", kDefaultTitle);
  view.try_emplace("NavSection", section.default_nav);

  // Kept in a local because `files` holds only views; the string must live until parsing is done.
  std::string page_path = page_file(section.dir, page);
  const std::string_view files[] = {kLayoutFile, section.navbar, kLanguageDropdownFile, kFlashFile,
                                    page_path};
  auto set = tmpl::parse_files(std::span<const std::string_view>(files), tmpl::Mode::kHtml,
                               base_name(kLayoutFile));
  if (!set) return core::fail(set.error());
  return execute_fragment(c, *set, base_name(kLayoutFile), std::move(view));
}

}  // namespace

// A plain file name (every page's) needs no cleaning; anything else goes through the
// library's lexical normalisation.
std::string page_file(std::string_view dir, std::string_view page) {
  // Only a whole "." or ".." is special, so "a..b.html" still counts as plain.
  bool plain = !page.empty() && page != "." && page != ".." &&
               page.find('/') == std::string_view::npos;
  if (plain) {
    std::string path;
    path.reserve(dir.size() + 1 + page.size());
    path.append(dir).append("/").append(page);
    return path;
  }
  // Works on the text alone, without looking at the disk: "../private/welcome.html" in
  // web/templates/public becomes web/templates/private/welcome.html.
  return (std::filesystem::path(dir) / std::filesystem::path(page)).lexically_normal().string();
}

core::Status renderPublic(web::Context& c, std::string_view page, const tmpl::Map& page_data) {
  return render(c, kPublic, page, page_data);
}

core::Status renderPrivate(web::Context& c, std::string_view page, const tmpl::Map& page_data) {
  return render(c, kPrivate, page, page_data);
}

core::Status render_admin(web::Context& c, std::initializer_list<std::string_view> pages,
                          tmpl::Map page_data) {
  // A key present in both maps ends with the shared value. No default "Title" or "NavSection" is
  // added here, unlike in render.
  if (const auto* shared = c.local_as<tmpl::Map>(http::middleware::kLocalTemplateData)) {
    for (const auto& [key, value] : *shared) page_data.insert_or_assign(key, value);
  }
  std::vector<std::string_view> files = {kLayoutFile, kAdminNavbar, kLanguageDropdownFile,
                                         kFlashFile};
  files.insert(files.end(), pages.begin(), pages.end());
  auto set = tmpl::parse_files(std::span<const std::string_view>(files), tmpl::Mode::kHtml,
                               base_name(kLayoutFile));
  if (!set) return core::fail(set.error());
  return execute_fragment(c, *set, base_name(kLayoutFile), std::move(page_data));
}

tmpl::Map localsTemplateData(web::Context& c) {
  // Returned as a copy, so render can lay page data over it without changing the map stored in the
  // request.
  if (const auto* data = c.local_as<tmpl::Map>(http::middleware::kLocalTemplateData)) return *data;
  return {};
}

core::Status executeLayout(web::Context& c, const tmpl::Set& set, const tmpl::Map& view) {
  return execute_fragment(c, set, base_name(kLayoutFile), view);
}

core::Status execute_fragment(web::Context& c, const tmpl::Set& set, std::string_view name,
                              tmpl::Map data) {
  auto page = set.execute(name, tmpl::Value(std::move(data)));
  if (!page) return core::fail(page.error());
  // Set only after execution succeeded, so a failed render leaves the response headers untouched
  // for whatever reply follows.
  set_html_headers(c);
  return c.send(std::move(*page));
}

}  // namespace halvora::controllers::detail
