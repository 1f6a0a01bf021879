// The bodies of the system's mails, rendered from template files on disk at every render:
// "<base>.html" with contextual HTML escaping, "<base>.txt" as plain text.
#pragma once

#include <string>
#include <string_view>

#include "lib/core/error.h"

namespace halvora::mailer {

// What the mail templates can read, under these field names.
struct TemplateData {
  std::string AppName;
  std::string BaseURL;
  std::string VerifyURL;
  std::string ResetURL;
  std::string UserEmail;
};

struct EmailBodies {
  std::string htmlBody;
  std::string textBody;
};

class TemplateRenderer {
 public:
  explicit TemplateRenderer(std::string templatesDir) : templatesDir_(std::move(templatesDir)) {}

  // verify_email.html and verify_email.txt
  core::Result<EmailBodies> RenderVerifyEmail(const TemplateData& data) const;
  // reset_password.html and reset_password.txt
  core::Result<EmailBodies> RenderResetPassword(const TemplateData& data) const;

  const std::string& templatesDir() const { return templatesDir_; }

 private:
  // The HTML file first; when it fails the text file is not read.
  core::Result<EmailBodies> render(std::string_view base_name, const TemplateData& data) const;

  std::string templatesDir_;
};

// A renderer for `dir`, or for "web/emails/templates" when `dir` is empty.
TemplateRenderer NewTemplateRenderer(std::string dir);

}  // namespace halvora::mailer
