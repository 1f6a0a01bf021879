// The development transport: every mail becomes three files in the sink directory (a
// summary ".eml", the ".txt" and the ".html" body) that share one time-stamped base name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/core/cancellation.h"
#include "lib/core/error.h"
#include "lib/core/time.h"
#include "src/mailer/mailer.h"

namespace halvora::mailer {

class SinkMailer final : public Mailer {
 public:
  SinkMailer(std::string dir, core::Clock clock) : dir_(std::move(dir)), nowFn_(std::move(clock)) {}

  core::Status Send(const core::Cancellation& ctx, std::string_view to, std::string_view subject,
                    std::string_view htmlBody, std::string_view textBody) const override;

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  core::Clock nowFn_;
};

// Creates `dir` and its missing parents (0755 before the umask); error "create sink dir: <cause>".
core::Result<std::shared_ptr<SinkMailer>> NewSinkMailer(const std::string& dir,
                                                        core::Clock clock = core::now);

// "20061002T150405.000000007Z__email__" followed by the cleaned recipient, from a UTC instant.
// A cleaned recipient too long for a file name is cut and tagged with a short hash, so that
// every sink file name stays within 255 bytes.
std::string sink_base_name(core::Instant t, std::string_view to);

}  // namespace halvora::mailer
