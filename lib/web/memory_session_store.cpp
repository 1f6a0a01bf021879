#include "lib/web/memory_session_store.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <list>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "lib/core/random.h"

namespace halvora::web {

namespace {

constexpr std::size_t kShards = 64;
constexpr int kSweepEveryTicks = 10;
// The most expired sessions the sweeper unlinks under one hold of a shard's lock: a few
// microseconds of pointer work.
constexpr std::size_t kSweepSlice = 64;
// The most moved ids a shard remembers; logins are rare next to requests, so a full list only
// forgets the oldest a little early.
constexpr std::size_t kMovedPerShard = 256;

std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Sessions by what they hold: that decides their lifetime and which go first for room.
enum class Kind : std::uint8_t { kOneShot, kAnonymous, kLoggedIn };
constexpr std::size_t kKinds = 3;

struct MemorySessionStore::Shared {
  std::set<std::string, std::less<>> login_keys;
  std::set<std::string, std::less<>> one_shot_keys;
  std::int64_t lifetime = 0;
  std::int64_t one_shot_lifetime = 0;
  std::size_t max_per_shard = 0;  // 0: no bound
  std::size_t max_anonymous_per_shard = 0;

  // For data that is not empty.
  Kind kind_of(const Data& data) const {
    bool only_one_shot = true;
    for (const auto& kv : data) {
      if (login_keys.contains(kv.first)) return Kind::kLoggedIn;
      if (!one_shot_keys.contains(kv.first)) only_one_shot = false;
    }
    return only_one_shot ? Kind::kOneShot : Kind::kAnonymous;
  }
  std::int64_t lifetime_of(Kind kind) const {
    return kind == Kind::kOneShot ? one_shot_lifetime : lifetime;
  }
};

struct MemorySessionStore::Shard {
  struct Entry {
    std::string id;
    Data data;
    std::int64_t expires;
    Kind kind;
  };
  // One list per kind, each in the order of the latest save and so, with one lifetime per
  // kind, of expiry: the sweeper and the eviction take from the front.
  using List = std::list<Entry>;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  mutable core::Mutex mu;
  std::array<List, kKinds> by_kind HALVORA_GUARDED_BY(mu);
  // Keys view the ids held in the entries, which list nodes never move.
  using Index = std::unordered_map<std::string_view, List::iterator, Hash, std::equal_to<>>;
  Index index HALVORA_GUARDED_BY(mu);

  // Ids moved to a new one by a login, as hashes (a cookie may be long), with the time until
  // which they are remembered, oldest first. They name no data: only `finish` reads them.
  std::deque<std::pair<std::size_t, std::int64_t>> moved HALVORA_GUARDED_BY(mu);

  List& list(Kind kind) HALVORA_REQUIRES(mu) { return by_kind[static_cast<std::size_t>(kind)]; }

  void remember_moved(std::string_view id, std::int64_t now) HALVORA_REQUIRES(mu) {
    forget_moved(now);
    if (moved.size() >= kMovedPerShard) moved.pop_front();
    moved.emplace_back(std::hash<std::string_view>{}(id), now + kMovedGraceSeconds);
  }
  void forget_moved(std::int64_t now) HALVORA_REQUIRES(mu) {
    while (!moved.empty() && now >= moved.front().second) moved.pop_front();
  }
  bool was_moved(std::string_view id, std::int64_t now) const HALVORA_REQUIRES(mu) {
    const std::size_t hash = std::hash<std::string_view>{}(id);
    return std::any_of(moved.begin(), moved.end(),
                       [&](const auto& m) { return m.first == hash && now < m.second; });
  }
  std::size_t anonymous_count() HALVORA_REQUIRES(mu) {
    return list(Kind::kOneShot).size() + list(Kind::kAnonymous).size();
  }

  // The live session `id`; an expired one is dropped on the way.
  std::optional<List::iterator> find_live(std::string_view id, std::int64_t now)
      HALVORA_REQUIRES(mu) {
    auto found = index.find(id);
    if (found == index.end()) return std::nullopt;
    List::iterator it = found->second;
    if (now >= it->expires) {
      erase(it);
      return std::nullopt;
    }
    return it;
  }

  void erase(List::iterator it) HALVORA_REQUIRES(mu) {
    index.erase(std::string_view(it->id));
    list(it->kind).erase(it);
  }

  // Frees a place for one more session of `kind` (`adds_one`: a new session, else one that
  // changes kind): expired sessions first, then the anonymous one closest to expiry, and a
  // logged-in one only for another logged-in one. False when there is no room for it.
  bool make_room(Kind kind, bool adds_one, std::int64_t now, const Shared& shared)
      HALVORA_REQUIRES(mu) {
    const bool anonymous = kind != Kind::kLoggedIn;
    for (;;) {
      const bool total_full =
          adds_one && shared.max_per_shard != 0 && index.size() >= shared.max_per_shard;
      const bool anonymous_full = anonymous && shared.max_anonymous_per_shard != 0 &&
                                  anonymous_count() >= shared.max_anonymous_per_shard;
      if (!total_full && !anonymous_full) return true;
      List* from = nullptr;
      if (List& in = list(Kind::kLoggedIn);
          total_full && !in.empty() && now >= in.front().expires) {
        from = &in;
      }
      for (Kind k : {Kind::kOneShot, Kind::kAnonymous}) {
        List& candidate = list(k);
        if (from == nullptr && !candidate.empty()) from = &candidate;
        if (!candidate.empty() && candidate.front().expires < from->front().expires) {
          from = &candidate;
        }
      }
      if (from == nullptr && total_full && !anonymous && !list(Kind::kLoggedIn).empty()) {
        from = &list(Kind::kLoggedIn);  // full of logged-in sessions: the least recent goes
      }
      if (from == nullptr) return false;
      erase(from->begin());
    }
  }

  void insert(std::string id, Data data, std::int64_t now, const Shared& shared)
      HALVORA_REQUIRES(mu) {
    const Kind kind = shared.kind_of(data);
    if (!make_room(kind, true, now, shared)) return;
    List& to = list(kind);
    to.push_back(Entry{std::move(id), std::move(data), now + shared.lifetime_of(kind), kind});
    auto it = std::prev(to.end());
    index.emplace(std::string_view(it->id), it);
  }

  // Saves the changed session `it`: drops it when empty, else gives it the lifetime of what it
  // now holds, from now.
  void resave(List::iterator it, std::int64_t now, const Shared& shared) HALVORA_REQUIRES(mu) {
    if (it->data.empty()) {
      erase(it);
      return;
    }
    const Kind kind = shared.kind_of(it->data);
    List held;
    held.splice(held.end(), list(it->kind), it);  // out of the lists while room is made
    make_room(kind, false, now, shared);          // never fails: it is not a new session
    list(kind).splice(list(kind).end(), held, it);
    it->kind = kind;
    it->expires = now + shared.lifetime_of(kind);
  }

  // Unlinks at most `limit` expired sessions into `out` and their index nodes into `nodes`
  // (reserved for `limit`), so that nothing is freed under the lock; true when more may be
  // left.
  bool take_expired(std::int64_t now, std::size_t limit, List& out,
                    std::vector<Index::node_type>& nodes) HALVORA_REQUIRES(mu) {
    for (List& from : by_kind) {
      while (!from.empty() && now >= from.front().expires) {
        if (limit-- == 0) return true;
        nodes.push_back(index.extract(std::string_view(from.front().id)));
        out.splice(out.end(), from, from.begin());
      }
    }
    return false;
  }
};

core::Result<std::unique_ptr<MemorySessionStore>> MemorySessionStore::create(
    SessionOptions options) {
  if (options.cookie_name.find(':') != std::string::npos) {
    return core::fail("[session] KeyLookup must in the form of <source>:<name>");
  }
  if (!options.clock) options.clock = system_seconds;
  std::unique_ptr<MemorySessionStore> store(new MemorySessionStore(std::move(options)));
  if (store->options_.background) {
    try {
      store->background_ = std::thread([s = store.get()] { s->run_background(); });
    } catch (const std::exception& e) {
      return core::fail(std::string("[session] cannot start the sweeper: ") + e.what());
    }
  }
  return store;
}

MemorySessionStore::MemorySessionStore(SessionOptions options)
    : SessionStore(options),
      options_(std::move(options)),
      shared_(std::make_unique<Shared>()),
      shards_(new Shard[kShards]),
      now_(options_.clock()) {
  shared_->login_keys.insert(options_.login_keys.begin(), options_.login_keys.end());
  shared_->one_shot_keys.insert(options_.one_shot_keys.begin(), options_.one_shot_keys.end());
  shared_->lifetime = options_.lifetime_seconds;
  shared_->one_shot_lifetime =
      std::min(options_.one_shot_lifetime_seconds, options_.lifetime_seconds);
  auto per_shard = [](std::size_t cap) { return (cap + kShards - 1) / kShards; };
  shared_->max_per_shard = per_shard(options_.max_sessions);
  shared_->max_anonymous_per_shard = per_shard(options_.max_anonymous_sessions);
}

MemorySessionStore::~MemorySessionStore() {
  {
    core::MutexLock lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (background_.joinable()) background_.join();
}

void MemorySessionStore::run_background() {
  core::MutexLock lock(stop_mutex_);
  for (int ticks = 1;; ++ticks) {
    if (stop_cv_.wait_for(stop_mutex_, std::chrono::seconds(1),
                          [this]() HALVORA_REQUIRES(stop_mutex_) { return stopping_; })) {
      return;
    }
    tick();
    if (ticks % kSweepEveryTicks == 0) sweep();
  }
}

void MemorySessionStore::tick() {
  now_.store(options_.clock(), std::memory_order_relaxed);
}

void MemorySessionStore::sweep() {
  const std::int64_t now = now_.load(std::memory_order_relaxed);
  Shard::List expired;
  std::vector<Shard::Index::node_type> nodes;
  nodes.reserve(kSweepSlice);
  for (std::size_t i = 0; i < kShards; ++i) {
    for (bool more = true; more;) {
      {
        core::MutexLock lock(shards_[i].mu);
        shards_[i].forget_moved(now);
        more = shards_[i].take_expired(now, kSweepSlice, expired, nodes);
      }
      // Freed outside the lock; the index nodes first, as their keys view the entries' ids.
      nodes.clear();
      expired.clear();
    }
  }
}

std::size_t MemorySessionStore::size() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    core::MutexLock lock(shards_[i].mu);
    n += shards_[i].index.size();
  }
  return n;
}

MemorySessionStore::Shard& MemorySessionStore::shard_for(std::string_view id) {
  return shards_[std::hash<std::string_view>{}(id) % kShards];
}

MemorySessionStore::RequestState& MemorySessionStore::resolve(Context& c) {
  RequestState& s = state(c);
  if (s.resolved) return s;
  if (std::string_view offered = offered_id(c); !offered.empty()) {
    Shard& shard = shard_for(offered);
    const std::int64_t now = now_.load(std::memory_order_relaxed);
    core::MutexLock lock(shard.mu);
    if (shard.find_live(offered, now)) {
      s.id = std::string(offered);
      s.resolved = true;
      return s;
    }
  }
  assign_new_id(s);  // unknown, expired or absent
  return s;
}

core::Result<std::string> MemorySessionStore::session_id(Context& c) { return resolve(c).id; }

core::Result<MemorySessionStore::Data> MemorySessionStore::get(Context& c) {
  const std::string& id = resolve(c).id;
  Shard& shard = shard_for(id);
  const std::int64_t now = now_.load(std::memory_order_relaxed);
  core::MutexLock lock(shard.mu);
  auto found = shard.find_live(id, now);
  if (!found) return Data{};
  return (*found)->data;
}

core::Result<std::optional<std::string>> MemorySessionStore::get(Context& c,
                                                                 std::string_view key) {
  const std::string& id = resolve(c).id;
  Shard& shard = shard_for(id);
  const std::int64_t now = now_.load(std::memory_order_relaxed);
  core::MutexLock lock(shard.mu);
  auto found = shard.find_live(id, now);
  if (!found) return std::nullopt;
  const Data& data = (*found)->data;
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  return it->second;
}

bool MemorySessionStore::apply(std::string_view id, bool may_create, std::int64_t now,
                               const SessionEdit& edit, Data* taken) {
  Shard& shard = shard_for(id);
  core::MutexLock lock(shard.mu);
  if (auto found = shard.find_live(id, now)) {
    edit.apply((*found)->data, taken);
    shard.resave(*found, now, *shared_);
    return true;
  }
  if (!may_create) return false;
  Data data;
  edit.apply(data, taken);
  if (!data.empty()) shard.insert(std::string(id), std::move(data), now, *shared_);
  return true;
}

core::Status MemorySessionStore::update(Context& c, const SessionEdit& edit, Data* taken) {
  const std::int64_t now = now_.load(std::memory_order_relaxed);
  RequestState& s = resolve(c);
  // A session that was live when the request began may have expired or moved since: then
  // the change starts a new one.
  if (!apply(s.id, s.fresh, now, edit, taken)) {
    assign_new_id(s);
    apply(s.id, true, now, edit, taken);
  }
  write_cookie(c, s.id);
  return {};
}

core::Status MemorySessionStore::regenerate(Context& c, const SessionEdit& edit) {
  const std::int64_t now = now_.load(std::memory_order_relaxed);
  // The id the browser holds is retired first, even when it names nothing (sessions without
  // data are not kept): another tab's reply may be under way with it, and `finish` must know.
  if (std::string_view offered = offered_cookie(c); !offered.empty()) {
    Shard& shard = shard_for(offered);
    core::MutexLock lock(shard.mu);
    shard.remember_moved(offered, now);
  }
  RequestState& s = resolve(c);
  const std::string old_id = s.id;
  assign_new_id(s);
  s.regenerated = true;
  Shard& from = shard_for(old_id);
  Shard& to = shard_for(s.id);
  {
    // Both shards at once, so that the move is one step for every other request.
    core::MutexLock lock(from.mu, to.mu);
    Data data;
    if (auto found = from.find_live(old_id, now)) {
      data = std::move((*found)->data);
      from.erase(*found);
    }
    edit.apply(data, nullptr);
    if (!data.empty()) to.insert(s.id, std::move(data), now, *shared_);
  }
  write_cookie(c, s.id);
  return {};
}

void MemorySessionStore::finish(Context& c) {
  if (state(c).regenerated) return;
  std::string_view offered = offered_cookie(c);
  // Only a reply that sets the cookie can replace the browser's newer one.
  if (offered.empty() || !c.sets_cookie(cookie_name())) return;
  Shard& shard = shard_for(offered);
  const std::int64_t now = now_.load(std::memory_order_relaxed);
  bool moved;
  {
    core::MutexLock lock(shard.mu);
    moved = shard.was_moved(offered, now);
  }
  if (moved) c.drop_cookie(cookie_name());
}

}  // namespace halvora::web
