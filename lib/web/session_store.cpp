#include "lib/web/session_store.h"

#include <chrono>
#include <unordered_map>

#include "lib/core/random.h"

namespace halvora::web {

namespace {

constexpr std::size_t kShards = 64;
constexpr int kSweepEveryTicks = 10;
// The request local that remembers the id given to a request without a live session.
constexpr std::string_view kNewIdLocal = "web.session.new_id";

std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A fresh id for a request without a live session, never the one the client offered; the
// request remembers it so that later stages use the same one.
std::string assign_new_id(Context& c) {
  std::string id = core::uuid_v4();
  c.set_local(std::string(kNewIdLocal), id);
  return id;
}

}  // namespace

struct SessionStore::Shard {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mu;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> sessions;
};

core::Result<std::unique_ptr<SessionStore>> SessionStore::create(SessionOptions options) {
  if (options.cookie_name.find(':') != std::string::npos) {
    return core::fail("[session] KeyLookup must in the form of <source>:<name>");
  }
  if (!options.clock) options.clock = system_seconds;
  std::unique_ptr<SessionStore> store(new SessionStore(std::move(options)));
  if (store->options_.background) {
    try {
      store->background_ = std::thread([s = store.get()] { s->run_background(); });
    } catch (const std::exception& e) {
      return core::fail(std::string("[session] cannot start the sweeper: ") + e.what());
    }
  }
  return store;
}

SessionStore::SessionStore(SessionOptions options)
    : options_(std::move(options)), shards_(new Shard[kShards]), now_(options_.clock()) {
  cookie_suffix_ =
      "; max-age=" + std::to_string(options_.lifetime_seconds) + "; path=/; HttpOnly; ";
  if (options_.cookie_secure) cookie_suffix_ += "secure; ";
  cookie_suffix_ += "SameSite=Lax";
}

SessionStore::~SessionStore() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (background_.joinable()) background_.join();
}

void SessionStore::run_background() {
  std::unique_lock lock(stop_mutex_);
  for (int ticks = 1;; ++ticks) {
    if (stop_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) return;
    tick();
    if (ticks % kSweepEveryTicks == 0) sweep();
  }
}

void SessionStore::tick() {
  now_.store(options_.clock(), std::memory_order_relaxed);
}

void SessionStore::sweep() {
  const std::int64_t now = now_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mu);
    std::erase_if(shards_[i].sessions, [now](const auto& kv) { return kv.second.expires <= now; });
  }
}

std::size_t SessionStore::size() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mu);
    n += shards_[i].sessions.size();
  }
  return n;
}

SessionStore::Shard& SessionStore::shard_for(std::string_view id) {
  return shards_[std::hash<std::string_view>{}(id) % kShards];
}

std::string SessionStore::cookie_value(std::string_view id) const {
  std::string out = options_.cookie_name;
  out.append("=").append(id).append(cookie_suffix_);
  return out;
}

std::string SessionStore::session_id(Context& c) {
  if (const auto* given = c.local_as<std::string>(kNewIdLocal)) return *given;
  std::string_view offered = c.cookie(options_.cookie_name);
  if (!offered.empty()) {
    Shard& shard = shard_for(offered);
    const std::int64_t now = now_.load(std::memory_order_relaxed);
    std::lock_guard lock(shard.mu);
    auto it = shard.sessions.find(offered);
    if (it != shard.sessions.end() && now < it->second.expires) return std::string(offered);
  }
  return assign_new_id(c);  // unknown, expired or absent
}

core::Result<SessionStore::Data> SessionStore::get(Context& c) {
  std::string id = session_id(c);
  Shard& shard = shard_for(id);
  const std::int64_t now = now_.load(std::memory_order_relaxed);
  std::lock_guard lock(shard.mu);
  auto it = shard.sessions.find(id);
  if (it == shard.sessions.end() || now >= it->second.expires) return Data{};
  return it->second.data;
}

bool SessionStore::apply(std::string_view id, bool may_create, std::int64_t now,
                         const std::function<void(Data&)>& change) {
  Shard& shard = shard_for(id);
  std::lock_guard lock(shard.mu);
  auto it = shard.sessions.find(id);
  if (it != shard.sessions.end() && now >= it->second.expires) {
    shard.sessions.erase(it);
    it = shard.sessions.end();
  }
  if (it == shard.sessions.end()) {
    if (!may_create) return false;
    Data data;
    change(data);
    if (!data.empty()) {
      shard.sessions.emplace(std::string(id),
                             Entry{std::move(data), now + options_.lifetime_seconds});
    }
    return true;
  }
  change(it->second.data);
  if (it->second.data.empty()) {
    shard.sessions.erase(it);
  } else {
    it->second.expires = now + options_.lifetime_seconds;
  }
  return true;
}

core::Status SessionStore::update(Context& c, const std::function<void(Data&)>& change) {
  const std::int64_t now = now_.load(std::memory_order_relaxed);
  std::string id;
  if (const auto* given = c.local_as<std::string>(kNewIdLocal)) {
    id = *given;
    apply(id, true, now, change);
  } else if (std::string_view offered = c.cookie(options_.cookie_name);
             !offered.empty() && apply(offered, false, now, change)) {
    id = offered;
  } else {
    id = assign_new_id(c);  // no live session
    apply(id, true, now, change);
  }
  c.set_cookie(options_.cookie_name, cookie_value(id));
  return {};
}

core::Status SessionStore::regenerate(Context& c, const std::function<void(Data&)>& change) {
  const std::int64_t now = now_.load(std::memory_order_relaxed);
  std::string old_id;
  if (const auto* given = c.local_as<std::string>(kNewIdLocal)) {
    old_id = *given;
  } else {
    old_id = std::string(c.cookie(options_.cookie_name));
  }
  std::string new_id = assign_new_id(c);
  Shard& from = shard_for(old_id);
  Shard& to = shard_for(new_id);
  {
    // Both shards at once, so that the move is one step for every other request.
    std::unique_lock<std::mutex> lock_from(from.mu, std::defer_lock);
    std::unique_lock<std::mutex> lock_to(to.mu, std::defer_lock);
    if (&from == &to) {
      lock_from.lock();
    } else {
      std::lock(lock_from, lock_to);
    }
    Data data;
    if (!old_id.empty()) {
      if (auto it = from.sessions.find(old_id); it != from.sessions.end()) {
        if (now < it->second.expires) data = std::move(it->second.data);
        from.sessions.erase(it);
      }
    }
    change(data);
    if (!data.empty()) {
      to.sessions.emplace(std::move(new_id),
                          Entry{std::move(data), now + options_.lifetime_seconds});
    }
  }
  c.set_cookie(options_.cookie_name, cookie_value(*c.local_as<std::string>(kNewIdLocal)));
  return {};
}

}  // namespace halvora::web
