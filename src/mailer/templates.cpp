/*
 * Renders the HTML and text bodies of a mail from a pair of template files. Each public render
 * method supplies a base name; the shared render step adds the two extensions, and every file is
 * parsed and executed from scratch, so an edited template takes effect with the next mail. The
 * data reaches the templates as a record whose field names and values are matched by position.
 */
#include "src/mailer/templates.h"

#include <filesystem>
#include <memory>

#include "lib/tmpl/template.h"
#include "lib/tmpl/value.h"
#include "src/mailer/templates_internal.h"

namespace halvora::mailer {
namespace {

// A relative path, so it depends on the working directory of the process.
constexpr const char* kDefaultTemplatesDir = "web/emails/templates";

// Built once, on first use; C++ makes this initialisation thread-safe.
const std::shared_ptr<const tmpl::RecordType>& template_data_type() {
  static const auto type = tmpl::RecordType::make(
      "TemplateData", {"AppName", "BaseURL", "VerifyURL", "ResetURL", "UserEmail"});
  return type;
}

// The values must follow the order of the names in template_data_type(). All five are strings, so
// a swap would compile and put, say, the reset link where the verify link belongs.
tmpl::Value to_value(const TemplateData& d) {
  return template_data_type()->value({d.AppName, d.BaseURL, d.VerifyURL, d.ResetURL, d.UserEmail});
}

core::Result<std::string> render_file(const std::string& path, const TemplateData& data,
                                      tmpl::Mode mode) {
  const std::string paths[] = {path};
  // The set is parsed and executed under the bare file name:
  // "web/emails/templates/verify_email.html" becomes "verify_email.html". Both calls must use the
  // same name.
  const std::string name = std::filesystem::path(path).filename().string();
  auto set = tmpl::parse_files(paths, mode, name);
  if (!set) return core::fail(set.error());
  return set->execute(name, to_value(data));
}

}  // namespace

// The directory is not looked at here; a wrong one shows up as an error of the first render.
TemplateRenderer NewTemplateRenderer(std::string dir) {
  return TemplateRenderer(dir.empty() ? std::string(kDefaultTemplatesDir) : std::move(dir));
}

core::Result<std::string> detail::renderHTMLFile(const std::string& path,
                                                 const TemplateData& data) {
  return render_file(path, data, tmpl::Mode::kHtml);
}

core::Result<std::string> detail::renderTextFile(const std::string& path,
                                                 const TemplateData& data) {
  return render_file(path, data, tmpl::Mode::kText);
}

// Both bodies or an error: a mail is never returned with one half missing.
core::Result<EmailBodies> TemplateRenderer::render(std::string_view base_name,
                                                   const TemplateData& data) const {
  const std::filesystem::path dir(templatesDir_);
  const std::string base(base_name);
  auto html = detail::renderHTMLFile((dir / (base + ".html")).string(), data);
  if (!html) return core::fail(html.error());
  auto text = detail::renderTextFile((dir / (base + ".txt")).string(), data);
  if (!text) return core::fail(text.error());
  return EmailBodies{std::move(*html), std::move(*text)};
}

core::Result<EmailBodies> TemplateRenderer::RenderVerifyEmail(const TemplateData& data) const {
  return render("verify_email", data);
}

core::Result<EmailBodies> TemplateRenderer::RenderResetPassword(const TemplateData& data) const {
  return render("reset_password", data);
}

}  // namespace halvora::mailer
