#include "lib/web/redis_session_store.h"

#include <algorithm>

#include "lib/core/random.h"
#include "lib/redis/client.h"

namespace halvora::web {

namespace {

// Every script's arguments begin with: lifetime, one-shot lifetime, the number of one-shot
// keys, the one-shot keys. `renew` gives a session the lifetime of what it holds (none when
// it holds nothing: Redis has dropped the emptied hash already).
constexpr std::string_view kPrelude = R"lua(
local lifetime, short_lifetime = ARGV[1], ARGV[2]
local one_shot = {}
local first_step = 4 + tonumber(ARGV[3])
for i = 4, first_step - 1 do one_shot[ARGV[i]] = true end
local function renew(key)
  local fields = redis.call('HKEYS', key)
  if #fields == 0 then return end
  for _, f in ipairs(fields) do
    if not one_shot[f] then
      redis.call('EXPIRE', key, lifetime)
      return
    end
  end
  redis.call('EXPIRE', key, short_lifetime)
end
-- Steps are triples from `first_step` on: op (s set, d delete, t take, e delete-if-equal),
-- field, value. Taken fields and values are appended to `out`.
local function apply(key, out)
  for i = first_step, #ARGV, 3 do
    local op, f, v = ARGV[i], ARGV[i + 1], ARGV[i + 2]
    if op == 's' then
      redis.call('HSET', key, f, v)
    elseif op == 'd' then
      redis.call('HDEL', key, f)
    elseif op == 't' then
      local got = redis.call('HGET', key, f)
      if got then
        out[#out + 1] = f
        out[#out + 1] = got
        redis.call('HDEL', key, f)
      end
    elseif op == 'e' then
      if redis.call('HGET', key, f) == v then redis.call('HDEL', key, f) end
    end
  end
end
)lua";

std::string script(std::string_view body) {
  std::string s(kPrelude);
  s.append(body);
  return s;
}

// KEYS[1]: the request's session. With KEYS[2] (a fresh id's), KEYS[1] must be live, and
// when it is not the change goes to KEYS[2]. Gives {1 when KEYS[2] was used, else 0; then the
// taken fields and values}.
const redis::Script& edit_script() {
  static const redis::Script s(script(R"lua(
local key, fresh = KEYS[1], 0
if #KEYS == 2 and redis.call('EXISTS', key) == 0 then key, fresh = KEYS[2], 1 end
local out = {fresh}
apply(key, out)
renew(key)
return out
)lua"));
  return s;
}

// KEYS[1]: the old session; KEYS[2]: the new one; KEYS[3], when given: the marker of the id
// the browser holds, kept for the grace time that the last argument carries. Moves the data,
// applies the steps, gives the new session's data.
const redis::Script& move_script() {
  static const redis::Script s(script(R"lua(
if #KEYS == 3 then redis.call('SET', KEYS[3], '1', 'EX', ARGV[#ARGV]) end
if redis.call('EXISTS', KEYS[1]) == 1 then redis.call('RENAME', KEYS[1], KEYS[2]) end
local out = {}
apply(KEYS[2], out)
renew(KEYS[2])
return redis.call('HGETALL', KEYS[2])
)lua"));
  return s;
}

std::string_view op_code(SessionEdit::Op op) {
  switch (op) {
    case SessionEdit::Op::kSet:
      return "s";
    case SessionEdit::Op::kErase:
      return "d";
    case SessionEdit::Op::kTake:
      return "t";
    case SessionEdit::Op::kEraseIf:
      return "e";
  }
  return "d";
}

void append_steps(const SessionEdit& edit, std::vector<std::string>& args) {
  for (const auto& step : edit.steps()) {
    args.emplace_back(op_code(step.op));
    args.push_back(step.key);
    args.push_back(step.value);
  }
}

SessionData pairs_to_data(const redis::Reply& reply, std::size_t from = 0) {
  SessionData data;
  for (std::size_t i = from; i + 1 < reply.elements.size(); i += 2) {
    data.insert_or_assign(reply.elements[i].text, reply.elements[i + 1].text);
  }
  return data;
}

// The longest cookie remembered as moved: ours are 36 characters; a longer one never named a
// session of this store.
constexpr std::size_t kLongestMovedCookie = 128;

}  // namespace

core::Result<std::unique_ptr<RedisSessionStore>> RedisSessionStore::create(
    SessionOptions options, RedisSessionOptions redis) {
  if (options.cookie_name.find(':') != std::string::npos) {
    return core::fail("[session] KeyLookup must in the form of <source>:<name>");
  }
  auto address = redis::parse_url(redis.url);
  if (!address) return core::fail_wrap("connect redis", address.error());
  auto client = redis::Client::connect(redis::ClientOptions{.address = std::move(*address)});
  if (!client) return core::fail_wrap("connect redis", client.error());
  return std::unique_ptr<RedisSessionStore>(
      new RedisSessionStore(std::move(options), std::move(redis), std::move(*client)));
}

RedisSessionStore::RedisSessionStore(SessionOptions options, RedisSessionOptions redis,
                                     std::unique_ptr<redis::Client> client)
    : SessionStore(options),
      options_(std::move(options)),
      redis_(std::move(redis)),
      client_(std::move(client)) {
  options_.one_shot_lifetime_seconds =
      std::min(options_.one_shot_lifetime_seconds, options_.lifetime_seconds);
}

RedisSessionStore::~RedisSessionStore() = default;

std::uint64_t RedisSessionStore::round_trips() const { return client_->round_trips(); }

std::string RedisSessionStore::data_key(std::string_view id) const {
  return redis_.prefix + std::string(id);
}

std::string RedisSessionStore::moved_key(std::string_view id) const {
  return redis_.prefix + "moved:" + std::string(id);
}

void RedisSessionStore::append_lifetimes(std::vector<std::string>& args) const {
  args.push_back(std::to_string(options_.lifetime_seconds));
  args.push_back(std::to_string(options_.one_shot_lifetime_seconds));
  args.push_back(std::to_string(options_.one_shot_keys.size()));
  args.insert(args.end(), options_.one_shot_keys.begin(), options_.one_shot_keys.end());
}

core::Result<SessionStore::RequestState*> RedisSessionStore::resolve(Context& c) {
  RequestState& s = state(c);
  if (s.resolved) return &s;
  std::string_view offered = offered_id(c);
  if (offered.empty()) {
    assign_new_id(s);  // no cookie, or text this store never hands out: no round trip
    return &s;
  }
  auto reply = client_->command({"HGETALL", data_key(offered)});
  if (!reply) {
    s.failed = true;
    return core::fail(reply.error());
  }
  Data data = pairs_to_data(*reply);
  if (data.empty()) {
    assign_new_id(s);  // unknown or expired
    return &s;
  }
  s.id = std::string(offered);
  s.resolved = true;
  s.snapshot = std::move(data);
  return &s;
}

core::Result<std::string> RedisSessionStore::session_id(Context& c) {
  auto s = resolve(c);
  if (!s) return core::fail(s.error());
  return (*s)->id;
}

core::Result<SessionStore::Data> RedisSessionStore::get(Context& c) {
  auto s = resolve(c);
  if (!s) return core::fail(s.error());
  return *(*s)->snapshot;
}

core::Result<std::optional<std::string>> RedisSessionStore::get(Context& c, std::string_view key) {
  auto s = resolve(c);
  if (!s) return core::fail(s.error());
  const Data& data = *(*s)->snapshot;
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  return it->second;
}

core::Status RedisSessionStore::update(Context& c, const SessionEdit& edit, Data* taken) {
  auto resolved = resolve(c);
  if (!resolved) return core::fail(resolved.error());
  RequestState& s = **resolved;
  Data& snapshot = *s.snapshot;
  // Nothing to send now when the edit changes nothing: on a fresh id this request's own view
  // is the whole truth; a live session gets its fresh lifetime with `finish`, and a key that
  // another request adds meanwhile stays for the next request.
  if (edit.changes_nothing_in(snapshot)) {
    if (!s.fresh) s.renew_pending = true;
    write_cookie(c, s.id);
    return {};
  }
  if (s.fresh) {
    Data after = snapshot;
    edit.apply(after, nullptr);
    if (snapshot.empty() && after.empty()) {  // a session with no data is not kept
      write_cookie(c, s.id);
      return {};
    }
  }
  std::vector<std::string> keys{data_key(s.id)};
  std::string fallback_id;
  if (!s.fresh) {
    fallback_id = core::uuid_v4();
    keys.push_back(data_key(fallback_id));
  }
  std::vector<std::string> args;
  append_lifetimes(args);
  append_steps(edit, args);
  auto reply = client_->eval(edit_script(), keys, args);
  if (!reply) {
    s.failed = true;
    return core::fail(reply.error());
  }
  if (!reply->elements.empty() && reply->elements[0].integer == 1) {
    // The session expired or moved since the request began: the change started a new one.
    s.id = std::move(fallback_id);
    s.fresh = true;
    snapshot.clear();
  }
  edit.apply(snapshot, nullptr);
  s.renew_pending = false;  // the script renewed it
  if (taken != nullptr) *taken = pairs_to_data(*reply, 1);
  write_cookie(c, s.id);
  return {};
}

core::Status RedisSessionStore::regenerate(Context& c, const SessionEdit& edit) {
  auto resolved = resolve(c);
  if (!resolved) return core::fail(resolved.error());
  RequestState& s = **resolved;
  const std::string old_id = s.id;
  const std::string new_id = core::uuid_v4();
  std::vector<std::string> keys{data_key(old_id), data_key(new_id)};
  // The id the browser holds is retired first, even when it names nothing (sessions without
  // data are not kept): another tab's reply may be under way with it, and `finish` must know.
  std::string_view offered = offered_cookie(c);
  if (!offered.empty() && offered.size() <= kLongestMovedCookie) keys.push_back(moved_key(offered));
  std::vector<std::string> args;
  append_lifetimes(args);
  append_steps(edit, args);
  if (keys.size() == 3) {
    // The grace time rides last, as a step that does nothing ("x"): `apply` reads triples.
    args.emplace_back("x");
    args.emplace_back("");
    args.push_back(std::to_string(kMovedGraceSeconds));
  }
  auto reply = client_->eval(move_script(), keys, args);
  if (!reply) {
    s.failed = true;
    return core::fail(reply.error());
  }
  s.id = new_id;
  s.fresh = true;
  s.regenerated = true;
  s.renew_pending = false;
  s.snapshot = pairs_to_data(*reply);
  write_cookie(c, s.id);
  return {};
}

void RedisSessionStore::finish(Context& c) {
  RequestState& s = state(c);
  std::string_view offered = offered_cookie(c);
  // Only a reply that sets the cookie can replace the browser's newer one; a request that
  // moved its session itself sets the newest.
  const bool look_for_move = !s.regenerated && !offered.empty() &&
                             offered.size() <= kLongestMovedCookie && c.sets_cookie(cookie_name());
  if (!look_for_move && !s.renew_pending) return;
  // Without an answer the reply goes without a cookie: the browser keeps the one it has,
  // which is never worse than replacing a newer one.
  if (s.failed) {
    if (look_for_move) c.drop_cookie(cookie_name());
    return;
  }
  // Plain commands, one round trip: the lifetime of what the session held at the start (a
  // session of one-shot keys only is never shortened by it: another request may have stored
  // more since), then the look for a login elsewhere.
  std::vector<redis::Client::Command> commands;
  if (s.renew_pending) {
    if (only_one_shot(*s.snapshot)) {
      commands.push_back({"EXPIRE", data_key(s.id),
                          std::to_string(options_.one_shot_lifetime_seconds), "GT"});
    } else {
      commands.push_back(
          {"EXPIRE", data_key(s.id), std::to_string(options_.lifetime_seconds)});
    }
  }
  if (look_for_move) commands.push_back({"EXISTS", moved_key(offered)});
  auto replies = client_->pipeline(commands);
  s.renew_pending = false;
  if (look_for_move && (!replies || replies->back().integer != 0)) c.drop_cookie(cookie_name());
}

bool RedisSessionStore::only_one_shot(const Data& data) const {
  return std::all_of(data.begin(), data.end(), [&](const auto& kv) {
    return std::find(options_.one_shot_keys.begin(), options_.one_shot_keys.end(), kv.first) !=
           options_.one_shot_keys.end();
  });
}

}  // namespace halvora::web
