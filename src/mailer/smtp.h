// The SMTP transport: each mail is one multipart/alternative message (text and HTML parts),
// handed to the configured server over a connection of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/core/cancellation.h"
#include "lib/core/error.h"
#include "lib/core/time.h"
#include "lib/mail/smtp_client.h"
#include "src/config/config.h"
#include "src/mailer/mailer.h"

namespace halvora::mailer {

// Upper bound on one whole delivery (name resolution, connect, TLS and every reply), so a
// slow or silent server cannot hold the request that sends the mail for ever.
inline constexpr std::chrono::seconds kSmtpDialogueDeadline{30};

// Dialogues in flight at once. Each holds its request's worker for up to the deadline, so a
// silent server could otherwise take every worker; the excess fails at once ("smtp: too many
// deliveries in progress") through the caller's mail failure path. 32 leaves most of the
// server's 256 spare threads to every other request.
inline constexpr int kSmtpMaxDialogues = 32;

struct SmtpOptions {
  core::Clock clock = core::now;  // for the multipart boundary
  std::chrono::milliseconds dialogue_deadline = kSmtpDialogueDeadline;
  int max_dialogues = kSmtpMaxDialogues;
};

class SMTPMailer final : public Mailer {
 public:
  SMTPMailer(const config::SMTPConfig& smtp, SmtpOptions opts);

  core::Status Send(const core::Cancellation& ctx, std::string_view to, std::string_view subject,
                    std::string_view htmlBody, std::string_view textBody) const override;

  // The message text exactly as it is handed to the server, CR LF line ends.
  std::string buildMessage(std::string_view to, std::string_view subject, std::string_view htmlBody,
                           std::string_view textBody) const;

 private:
  std::string host_;
  std::int64_t port_;
  std::string username_;
  std::string password_;
  std::string from_;
  std::string fromName_;
  SmtpOptions opts_;
  std::shared_ptr<const mail::TlsClientContext> tls_;  // trusted roots, loaded once
  mutable std::atomic<int> dialogues_{0};              // in flight now
};

// Checks host, port and sender of cfg.SMTP: "smtp host is required", "smtp port must be > 0",
// "smtp from is required".
core::Result<std::shared_ptr<SMTPMailer>> NewSMTPMailer(const config::Config& cfg,
                                                        SmtpOptions opts = {});

}  // namespace halvora::mailer
