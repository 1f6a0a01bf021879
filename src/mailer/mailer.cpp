/*
 * Chooses the transport from Env; the chosen factory checks its settings here, so a bad
 * configuration fails in NewMailer, and callers deal only with the Mailer interface.
 */
#include "src/mailer/mailer.h"

#include "src/mailer/sink.h"
#include "src/mailer/smtp.h"

namespace halvora::mailer {

core::Result<std::shared_ptr<const Mailer>> NewMailer(const config::Config& cfg) {
  if (cfg.Env == "develop") {
    auto sink = NewSinkMailer(cfg.EmailSinkDir);
    if (!sink) return core::fail(sink.error());
    return std::shared_ptr<const Mailer>(std::move(*sink));
  }
  auto smtp = NewSMTPMailer(cfg);
  if (!smtp) return core::fail(smtp.error());
  return std::shared_ptr<const Mailer>(std::move(*smtp));
}

}  // namespace halvora::mailer
