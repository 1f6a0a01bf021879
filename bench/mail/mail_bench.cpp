// One mail delivery as Signup and ForgotPassword wait for it: the verification mail rendered
// from web/emails/templates, then handed to the file sink or, over loopback with STARTTLS and
// AUTH PLAIN, to the SMTP peer that tests/smtp/peer.sh starts. Run from the repository root:
//   tests/smtp/peer.sh build-bench/bench/mail/mail_bench --benchmark_repetitions=10
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "src/mailer/sink.h"
#include "src/mailer/smtp.h"
#include "src/mailer/templates.h"

namespace halvora::mailer {
namespace {

namespace fs = std::filesystem;

EmailBodies verify_mail() {
  TemplateData d{
      "Halvora", "http://localhost:8080",
      "http://localhost:8080/verify-email?token=Qm9uam91ciBsZXMgYmVuY2htYXJrcyBIYWx2b3Jh", "",
      "anna.rossi@example.com"};
  auto bodies = NewTemplateRenderer("").RenderVerifyEmail(d);
  if (!bodies) return {"<p>fallback</p>", "fallback"};
  return *bodies;
}

void BM_RenderVerifyEmail(benchmark::State& state) {
  TemplateRenderer r = NewTemplateRenderer("");
  TemplateData d{"Halvora", "http://localhost:8080", "http://localhost:8080/verify-email?token=x",
                 "", "anna.rossi@example.com"};
  for (auto _ : state) {
    auto bodies = r.RenderVerifyEmail(d);
    if (!bodies) state.SkipWithError(bodies.error().text().c_str());
    benchmark::DoNotOptimize(bodies);
  }
}
BENCHMARK(BM_RenderVerifyEmail);

void BM_SinkDelivery(benchmark::State& state) {
  const fs::path dir =
      fs::temp_directory_path() / ("halvora-sink-bench-" + std::to_string(::getpid()));
  auto sink = NewSinkMailer(dir.string());
  if (!sink) {
    state.SkipWithError(sink.error().text().c_str());
    return;
  }
  const EmailBodies mail = verify_mail();
  for (auto _ : state) {
    auto st = (*sink)->Send(core::Cancellation(), "anna.rossi@example.com", "Verify your email",
                            mail.htmlBody, mail.textBody);
    if (!st) state.SkipWithError(st.error().text().c_str());
  }
  state.counters["html_bytes"] = static_cast<double>(mail.htmlBody.size());
  fs::remove_all(dir);
}
BENCHMARK(BM_SinkDelivery)->UseRealTime();

void BM_SMTPStartTLSDelivery(benchmark::State& state) {
  const char* ports_file = std::getenv("SMTP_PEER_PORTS");
  const char* out = std::getenv("SMTP_PEER_OUT");
  if (ports_file == nullptr || out == nullptr) {
    state.SkipWithError("run through tests/smtp/peer.sh");
    return;
  }
  std::map<std::string, std::int64_t> ports;
  std::ifstream in(ports_file);
  std::string name;
  std::int64_t port = 0;
  while (in >> name >> port) ports[name] = port;

  config::Config cfg;
  cfg.Env = "prod";
  cfg.SMTP = {"localhost",   ports["tls"],           "halvora",
              "s3cret pass", "noreply@halvora.test", "Halvora"};
  auto smtp = NewSMTPMailer(cfg);
  if (!smtp) {
    state.SkipWithError(smtp.error().text().c_str());
    return;
  }
  const EmailBodies mail = verify_mail();
  std::size_t n = 0;
  for (auto _ : state) {
    auto st = (*smtp)->Send(core::Cancellation(), "anna.rossi@example.com", "Verify your email",
                            mail.htmlBody, mail.textBody);
    if (!st) state.SkipWithError(st.error().text().c_str());
    // The peer keeps one file per mail and auth; clear them now and then, outside the timing.
    if (++n % 200 == 0) {
      state.PauseTiming();
      for (const auto& e : fs::directory_iterator(out)) fs::remove(e.path());
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_SMTPStartTLSDelivery)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvora::mailer

BENCHMARK_MAIN();
