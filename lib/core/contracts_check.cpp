// Compiled (never linked) by the core.contract.* tests: without a CHECK_* macro this file must
// compile; each CHECK_* macro adds one mistake the compiler has to refuse.
#include <string>

#include "lib/core/error.h"
#include "lib/core/mutex.h"

namespace halvora::core {
namespace {

Status store() {
  return {};
}
Result<int> count() {
  return fail("no count");
}

class Counter {
 public:
  void add() {
    MutexLock lock(mu_);
    ++n_;
  }
#ifdef CHECK_UNLOCKED_WRITE
  void add_unlocked() {
    ++n_;
  }
#endif

 private:
  Mutex mu_;
  int n_ HALVORA_GUARDED_BY(mu_) = 0;
};

}  // namespace
}  // namespace halvora::core

int main() {
  using namespace halvora::core;
  // What every caller does: read the result, or say why not.
  if (auto st = store(); !st) return 1;
  ignore(count(), "a missing count is fine here");
  Result<std::string> text = fail("x");
  if (text == std::string("x") || text.error().text() != "x") return 1;
  Counter c;
  c.add();
#ifdef CHECK_DROPPED_STATUS
  store();
#endif
#ifdef CHECK_DROPPED_RESULT
  count();
#endif
  return 0;
}
