// Outgoing mail: the one operation Send, implemented by the SMTP transport and, in the
// development environment, by the file sink. Transports hold only their settings and are
// shared read-only by all requests.
#pragma once

#include <memory>
#include <string_view>

#include "lib/core/cancellation.h"
#include "lib/core/error.h"
#include "src/config/config.h"

namespace halvora::mailer {

class Mailer {
 public:
  virtual ~Mailer() = default;

  // Delivers one mail with a plain-text and an HTML alternative. An already ended `ctx`
  // gives its error unchanged and sends nothing.
  virtual core::Status Send(const core::Cancellation& ctx, std::string_view to,
                            std::string_view subject, std::string_view htmlBody,
                            std::string_view textBody) const = 0;
};

// The sink (EmailSinkDir) when Env is exactly "develop", else SMTP; their errors unchanged.
core::Result<std::shared_ptr<const Mailer>> NewMailer(const config::Config& cfg);

}  // namespace halvora::mailer
