// Routes that exist only in the end-to-end tests and benchmarks, appended behind the product's
// route table: setting a flash, showing the shared template data, holding a handler.
#pragma once

#include "lib/core/mutex.h"
#include "lib/web/app.h"

namespace halvora::e2e {

// Holds handlers of GET /test/gate until the test opens it.
class Gate {
 public:
  void open();
  // Blocks until open(); counts the handlers waiting meanwhile.
  void pass();
  // Blocks until `n` handlers wait at the gate.
  void await_waiting(int n);

 private:
  core::Mutex mu_;
  core::CondVar cv_;
  bool open_ HALVORA_GUARDED_BY(mu_) = false;
  int waiting_ HALVORA_GUARDED_BY(mu_) = 0;
};

// GET /test/flash?msg=..   stores the flash and redirects to /test/show
// POST /test/logout        what logging out does: "user_id" removed, a flash, 302 /login
// GET /test/show           "flash=<FlashSuccess>;build=<BuildHash>"
// GET /test/remember?v=..  stores "test_value" in the session
// GET /test/recall         the session's "test_value"
// GET /test/sleep?ms=50    blocks its thread, then 200 "slept"
// GET /test/gate           waits at `gate` (when given), then 200 "passed"
// GET /test/throw          a handler fault that escapes
void add_test_routes(web::App& app, Gate* gate = nullptr);

}  // namespace halvora::e2e
