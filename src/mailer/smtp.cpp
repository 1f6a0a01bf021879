/*
 * Turns a mail into one SMTP delivery. The factory checks the settings and builds the mailer; Send
 * then composes the message, claims one of a limited number of slots, runs the dialogue and gives
 * the slot back. The slot counter is the only state that changes after construction, and it is
 * atomic so that concurrent Sends can share one mailer.
 */
#include "src/mailer/smtp.h"

#include "lib/core/text.h"
#include "lib/mail/message.h"
#include "lib/mail/smtp_client.h"

namespace halvora::mailer {

// Copies the settings without checking them; the checks are in NewSMTPMailer.
SMTPMailer::SMTPMailer(const config::SMTPConfig& smtp, SmtpOptions opts)
    : host_(smtp.Host),
      port_(smtp.Port),
      username_(smtp.Username),
      password_(smtp.Password),
      from_(smtp.From),
      fromName_(smtp.FromName),
      opts_(std::move(opts)),
      tls_(mail::new_tls_client_context()) {}

core::Result<std::shared_ptr<SMTPMailer>> NewSMTPMailer(const config::Config& cfg,
                                                        SmtpOptions opts) {
  // Trimming serves the test only: a host with blanks around it passes and is stored with them.
  // The first failing check decides the error.
  if (core::trim_space(cfg.SMTP.Host).empty()) return core::fail("smtp host is required");
  if (cfg.SMTP.Port <= 0) return core::fail("smtp port must be > 0");
  if (core::trim_space(cfg.SMTP.From).empty()) return core::fail("smtp from is required");
  return std::make_shared<SMTPMailer>(cfg.SMTP, std::move(opts));
}

std::string SMTPMailer::buildMessage(std::string_view to, std::string_view subject,
                                     std::string_view htmlBody, std::string_view textBody) const {
  // The boundary depends on the clock alone, so a fixed clock in the options makes the message
  // text reproducible.
  const std::string boundary = "mixed-" + std::to_string(opts_.clock().time_since_epoch().count());
  return mail::build_alternative_message({.from_name = fromName_,
                                          .from_address = from_,
                                          .to_address = to,
                                          .subject = subject,
                                          .boundary = boundary,
                                          .text_body = textBody,
                                          .html_body = htmlBody});
}

core::Status SMTPMailer::Send(const core::Cancellation& ctx, std::string_view to,
                              std::string_view subject, std::string_view htmlBody,
                              std::string_view textBody) const {
  if (auto err = ctx.err()) return core::fail(*err);

  mail::SmtpDelivery d;
  d.host = host_;
  d.port = port_;
  d.from = from_;
  d.to = std::string(to);
  d.message = buildMessage(to, subject, htmlBody, textBody);
  d.deadline = opts_.dialogue_deadline;
  d.tls = tls_;
  // An empty username means delivery without authentication, even if a password is set.
  if (!username_.empty()) d.auth = mail::PlainAuth{username_, password_};

  // fetch_add returns the count before this call: with a limit of 32, a result of 31 is admitted
  // and 32 is refused. A refused call must take back its own increment, or the slot would be lost
  // for good.
  if (dialogues_.fetch_add(1, std::memory_order_relaxed) >= opts_.max_dialogues) {
    dialogues_.fetch_sub(1, std::memory_order_relaxed);
    return core::fail("smtp: too many deliveries in progress");
  }
  auto st = mail::deliver_smtp(d);
  // Released before the result is looked at, so failed deliveries free their slot too.
  dialogues_.fetch_sub(1, std::memory_order_relaxed);
  if (!st) return st;
  // The context is not handed to the dialogue, so a cancellation during it shows only here. The
  // mail has been delivered by then; this error does not mean that nothing was sent.
  if (auto err = ctx.err()) return core::fail(*err);
  return {};
}

}  // namespace halvora::mailer
