/*
 * Records edits to session data as steps to replay, and handles the session cookie and the state
 * kept with each request. A SessionEdit touches no data until apply() runs its steps in the order
 * they were added. SessionStore keeps the request's state as a local of the Context, so later
 * calls in that request find the same one.
 */
#include "lib/web/session_store.h"

#include <algorithm>

#include "lib/core/random.h"

namespace halvora::web {

namespace {

// The request local that holds the request's session state.
constexpr std::string_view kStateLocal = "web.session.state";

}  // namespace

SessionEdit& SessionEdit::set(std::string key, std::string value) {
  steps_.push_back({Op::kSet, std::move(key), std::move(value)});
  return *this;
}

SessionEdit& SessionEdit::erase(std::string key) {
  steps_.push_back({Op::kErase, std::move(key), {}});
  return *this;
}

SessionEdit& SessionEdit::take(std::string key) {
  steps_.push_back({Op::kTake, std::move(key), {}});
  return *this;
}

SessionEdit& SessionEdit::erase_if(std::string key, std::string value) {
  steps_.push_back({Op::kEraseIf, std::move(key), std::move(value)});
  return *this;
}

// Later steps see the effect of earlier ones: set a=1, then take a, leaves data without a and puts
// a=1 in taken. With a null taken the value is dropped.
void SessionEdit::apply(SessionData& data, SessionData* taken) const {
  for (const Step& step : steps_) {
    switch (step.op) {
      case Op::kSet:
        data.insert_or_assign(step.key, step.value);
        break;
      case Op::kErase:
        data.erase(step.key);
        break;
      case Op::kTake:
        if (auto it = data.find(step.key); it != data.end()) {
          if (taken != nullptr) taken->insert_or_assign(step.key, std::move(it->second));
          data.erase(it);
        }
        break;
      case Op::kEraseIf:
        if (auto it = data.find(step.key); it != data.end() && it->second == step.value) {
          data.erase(it);
        }
        break;
    }
  }
}

// Without a set step no key can appear midway, so testing the starting data is enough. An erase_if
// whose key holds another value still gives false; an empty edit gives true.
bool SessionEdit::changes_nothing_in(const SessionData& data) const {
  return std::all_of(steps_.begin(), steps_.end(), [&](const Step& step) {
    return step.op != Op::kSet && !data.contains(step.key);
  });
}

SessionStore::SessionStore(const SessionOptions& options) : cookie_name_(options.cookie_name) {
  cookie_suffix_ = "; max-age=" + std::to_string(options.lifetime_seconds) + "; path=/; HttpOnly; ";
  if (options.cookie_secure) cookie_suffix_ += "secure; ";
  cookie_suffix_ += "SameSite=Lax";
}

SessionStore::~SessionStore() = default;

std::string SessionStore::cookie_value(std::string_view id) const {
  std::string out = cookie_name_;
  out.append("=").append(id).append(cookie_suffix_);
  return out;
}

SessionStore::RequestState& SessionStore::state(Context& c) {
  if (auto* s = c.local_as<RequestState>(kStateLocal)) return *s;
  c.set_local(std::string(kStateLocal), RequestState{});
  // Looked up again because the caller needs the stored state, not the temporary.
  return *c.local_as<RequestState>(kStateLocal);
}

std::string_view SessionStore::offered_cookie(const Context& c) const {
  return c.cookie(cookie_name_);
}

std::string_view SessionStore::offered_id(const Context& c) const {
  std::string_view offered = offered_cookie(c);
  // Text that is not a UUID counts as no id at all.
  return core::is_uuid_text(offered) ? offered : std::string_view();
}

// Starts an empty session but sends no cookie; that takes write_cookie().
void SessionStore::assign_new_id(RequestState& s) {
  s.id = core::uuid_v4();
  s.resolved = true;
  s.fresh = true;
  s.snapshot = Data{};
}

void SessionStore::write_cookie(Context& c, std::string_view id) const {
  c.set_cookie(cookie_name_, cookie_value(id));
}

}  // namespace halvora::web
