/*
 * Ties an App, the scheduler's threads and the listener into one server. listen() has to succeed
 * before start(), which launches the threads and then the listener; serve() does the same and
 * waits until stop() sets the stopped flag. Nothing clears the started or stopped flag, so a
 * server runs once.
 */
#include "lib/web/server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "lib/core/mutex.h"
#include "lib/web/connection.h"
#include "lib/web/listener.h"
#include "lib/web/scheduler.h"

namespace halvora::web {

// Declared in the order of construction: the connections (owned by pending operations of the
// loops) end before the state they share.
struct Server::Impl {
  // The scheduler is built before the listener, so loop_count() is the real number even when
  // io_threads is 0. With 4 loops and 256 spares the default headroom is 64 + 8 + 256 + 2 = 330.
  Impl(std::shared_ptr<const App> app, const ServerOptions& o)
      : opt(o),
        scheduler(o.io_threads, o.spare_threads, o.reserve_threads),
        listener(scheduler, shared, o.max_connections,
                 o.descriptor_headroom != 0
                     ? o.descriptor_headroom
                     : 64 + 2 * scheduler.loop_count() + o.spare_threads + 2) {
    shared.app = std::move(app);
    shared.limits = WireLimits{o.header_limit, o.body_limit};
  }
  // The threads have to be joined before the members they use are destroyed. After Server::stop()
  // this is a repeat call.
  ~Impl() { scheduler.stop(); }

  void print_banner() const;

  ServerOptions opt;
  ConnectionShared shared;
  Scheduler scheduler;
  Listener listener;
  bool listening = false;
  bool started = false;
  core::Mutex stop_mu;
  core::CondVar stop_cv;
  bool stopped HALVORA_GUARDED_BY(stop_mu) = false;
};

void Server::Impl::print_banner() const {
  const std::string title = opt.product.empty() ? "http server" : opt.product + " http server";
  const char* host = listener.host().c_str();
  std::printf(
      "%s\n"
      "  listening   http://%s:%u\n"
      "  bound on    host %s and port %u (IPv4)\n"
      "  handlers    %zu\n"
      "  processes   1\n"
      "  pid         %d\n",
      title.c_str(), host, listener.port(), host, listener.port(), shared.app->handler_count(),
      static_cast<int>(::getpid()));
  // Into a pipe or file, standard output is fully buffered and the banner would stay unseen.
  std::fflush(stdout);
}

Server::Server(std::shared_ptr<const App> app, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(app), options)) {}

Server::~Server() {
  stop();
}

core::Status Server::listen(std::string_view address) {
  if (auto st = impl_->listener.open(address); !st) return st;
  impl_->listening = true;
  if (impl_->opt.banner) impl_->print_banner();
  return {};
}

std::uint16_t Server::port() const {
  return impl_->listener.port();
}

core::Status Server::start() {
  auto& s = *impl_;
  if (s.started) return {};
  if (!s.listening) return core::fail("failed to listen: not listening");
  if (!s.scheduler.start()) return core::fail("cannot start the server threads");
  s.started = true;
  s.listener.start();
  return {};
}

core::Status Server::serve() {
  if (auto st = start(); !st) return st;
  core::MutexLock lock(impl_->stop_mu);
  // Testing the flag catches a stop() made before the wait. The wait can end while stop() is still
  // joining threads.
  impl_->stop_cv.wait(impl_->stop_mu,
                      [this]() HALVORA_REQUIRES(impl_->stop_mu) { return impl_->stopped; });
  return {};
}

void Server::stop() {
  auto& s = *impl_;
  {
    // Released before the join, so that serve() can wake meanwhile.
    core::MutexLock lock(s.stop_mu);
    if (s.stopped) return;
    s.stopped = true;
  }
  s.stop_cv.notify_all();
  s.scheduler.stop();
}

void raise_descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace halvora::web
