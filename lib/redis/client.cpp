/*
 * Runs Redis commands over a bounded set of blocking hiredis connections. Both command and eval
 * end in pipeline, which leases an idle connection or dials a new one, queues the commands, reads
 * the replies in order, gives the connection back and only then converts the replies. The pool's
 * mutex guards the idle list and the counters and is not held while dialling, sending or reading.
 * A generation number, raised by each failure, keeps connections leased before that failure from
 * returning to the pool.
 */
#include "lib/redis/client.h"

#include <hiredis/hiredis.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "lib/core/hex.h"
#include "lib/core/mutex.h"

namespace halvora::redis {

namespace {

using Clock = std::chrono::steady_clock;

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// Raises anything below 1 ms to 1 ms, because the time left may be zero or negative once a
// deadline has passed, and a zero socket timeout means waiting without limit. For example,
// 1,500,000 us becomes 1 s and 500,000 us, and -20 us becomes 1,000 us.
timeval to_timeval(std::chrono::microseconds d) {
  if (d.count() < 1000) d = std::chrono::microseconds(1000);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(d.count() % 1'000'000);
  return tv;
}

std::chrono::microseconds left_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
}

// A failure of the connection itself (not an error reply): the connection is unusable.
struct IoFailure {
  std::string text;
  // Keeps pipeline from trying the call again.
  bool timed_out = false;
};

// Reads errno, so it must run straight after the failed hiredis call, before anything else can
// change it.
IoFailure io_failure(const redisContext* c, std::chrono::milliseconds timeout) {
  if (c->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS)) {
    return {"no reply within " + std::to_string(timeout.count()) + " ms", true};
  }
  if (c->err == REDIS_ERR_EOF) return {"connection closed by the server", false};
  if (c->err == REDIS_ERR_IO) return {std::strerror(errno), false};
  return {c->errstr[0] != '\0' ? c->errstr : "connection failed", false};
}

Reply convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::kString;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::kStatus;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    // Nil and every type without a case above end here with empty fields. An error reply would
    // too, which is why pipeline runs error_in before converting.
    default:
      out.kind = Reply::Kind::kNil;
  }
  return out;
}

// The first error reply anywhere in `r`, if any.
const redisReply* error_in(const redisReply* r) {
  if (r->type == REDIS_REPLY_ERROR) return r;
  if (r->type == REDIS_REPLY_ARRAY) {
    // Searches depth first; the result points into `r` and lives only as long as it does.
    for (size_t i = 0; i < r->elements; ++i) {
      if (const redisReply* e = error_in(r->element[i])) return e;
    }
  }
  return nullptr;
}

// Only queues the command in the connection's output buffer. Lengths are passed along, so
// arguments may hold blanks or NUL bytes, and hiredis copies them, so the local arrays may go
// afterwards.
bool append(redisContext* c, const Client::Command& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()) ==
         REDIS_OK;
}

}  // namespace

Script::Script(std::string body) : body_(std::move(body)) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  // Hashes body_, since `body` has been moved from. The server looks scripts up by this digest, in
  // hex.
  SHA1(reinterpret_cast<const unsigned char*>(body_.data()), body_.size(), digest);
  sha1_ = core::hex_encode(digest);
}

struct Client::Pool {
  struct Lease {
    ContextPtr ctx;
    std::uint64_t generation = 0;
    bool reused = false;  // it had served an earlier call
  };

  core::Mutex mu;
  core::CondVar freed;
  std::vector<std::pair<ContextPtr, std::uint64_t>> idle HALVORA_GUARDED_BY(mu);
  std::size_t open HALVORA_GUARDED_BY(mu) = 0;  // idle and leased
  std::size_t waiting HALVORA_GUARDED_BY(mu) = 0;
  // Raised on each failure; a lease that carries an older number is closed on return.
  std::uint64_t generation HALVORA_GUARDED_BY(mu) = 0;
};

Client::Client(ClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {}

// Defined here because unique_ptr needs the complete Pool to destroy it.
Client::~Client() = default;

namespace {

// A new connection, authenticated and on its database, within `deadline`.
core::Result<ContextPtr> dial(const ClientOptions& o, Clock::time_point deadline) {
  ContextPtr c(
      redisConnectWithTimeout(o.address.host.c_str(), o.address.port, to_timeval(left_until(deadline))));
  if (!c) return core::fail("out of memory");
  if (c->err != 0) {
    if (c->err == REDIS_ERR_IO && errno == EINPROGRESS) {
      return core::fail("no connection within " + std::to_string(o.timeout.count()) + " ms");
    }
    return core::fail(c->errstr);
  }
  // These go out together and are answered in order. AUTH comes first because a server that wants
  // a password refuses the rest without it, and the first error reply is the one reported.
  // Database 0 needs no SELECT, being the default of a new connection.
  std::vector<Client::Command> setup;
  if (!o.address.password.empty()) {
    if (o.address.user.empty()) {
      setup.push_back({"AUTH", o.address.password});
    } else {
      setup.push_back({"AUTH", o.address.user, o.address.password});
    }
  }
  if (o.address.db != 0) setup.push_back({"SELECT", std::to_string(o.address.db)});
  setup.push_back({"PING"});
  if (redisSetTimeout(c.get(), to_timeval(left_until(deadline))) != REDIS_OK) {
    return core::fail(io_failure(c.get(), o.timeout).text);
  }
  for (const auto& cmd : setup) {
    if (!append(c.get(), cmd)) return core::fail("out of memory");
  }
  for (size_t i = 0; i < setup.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(c.get(), &raw) != REDIS_OK) return core::fail(io_failure(c.get(), o.timeout).text);
    ReplyPtr reply(static_cast<redisReply*>(raw));
    if (reply->type == REDIS_REPLY_ERROR) return core::fail(std::string(reply->str, reply->len));
  }
  return c;
}

}  // namespace

core::Result<std::unique_ptr<Client>> Client::connect(ClientOptions options) {
  std::unique_ptr<Client> client(new Client(std::move(options)));
  auto first = dial(client->options_, Clock::now() + client->options_.timeout);
  if (!first) return core::fail_wrap(client->options_.address.display(), first.error());
  core::MutexLock lock(client->pool_->mu);
  // Generation 0 and an open count of 1 match a fresh pool holding this one connection.
  client->pool_->idle.emplace_back(std::move(*first), 0);
  client->pool_->open = 1;
  return client;
}

core::Result<std::vector<Reply>> Client::pipeline(const std::vector<Command>& commands) {
  const Clock::time_point deadline = Clock::now() + options_.timeout;
  Pool& pool = *pool_;
  auto fail = [&](const std::string& text) {
    return core::fail(options_.address.display() + ": " + text);
  };
  for (int attempt = 0;; ++attempt) {
    Pool::Lease lease;
    {
      core::MutexLock lock(pool.mu);
      auto free = [&]() HALVORA_REQUIRES(pool.mu) {
        return !pool.idle.empty() || pool.open < options_.max_connections;
      };
      // With the default options, 16 leased connections and 64 waiting calls make the next call
      // fail here without waiting.
      if (!free() && pool.waiting >= options_.max_waiting) {
        return fail("all " + std::to_string(options_.max_connections) + " connections busy and " +
                    std::to_string(pool.waiting) + " calls waiting");
      }
      ++pool.waiting;
      const bool ready = pool.freed.wait_for(pool.mu, left_until(deadline), free);
      --pool.waiting;
      if (!ready) {
        return fail("no free connection within " + std::to_string(options_.timeout.count()) + " ms");
      }
      lease.generation = pool.generation;
      if (!pool.idle.empty()) {
        lease.ctx = std::move(pool.idle.back().first);
        pool.idle.pop_back();
        lease.reused = true;
      } else {
        // Claims the slot under the lock before dialling, so that concurrent calls cannot exceed
        // max_connections. A failed dial gives it back through done(false).
        ++pool.open;
      }
    }
    // Gives the connection back, or closes it and every idle one after a failure of its own.
    auto done = [&](bool healthy) {
      std::vector<std::pair<ContextPtr, std::uint64_t>> closing;
      {
        core::MutexLock lock(pool.mu);
        // If calls A and B lease at generation 0 and A fails, the pool moves to 1. B may still
        // succeed, but its 0 no longer matches and its connection is closed.
        if (healthy && lease.generation == pool.generation) {
          pool.idle.emplace_back(std::move(lease.ctx), lease.generation);
        } else {
          --pool.open;
          if (!healthy) {
            ++pool.generation;
            // The idle ones leave the count with the failed one: 5 open with 3 idle becomes 5 - 1
            // - 3 = 1, the other lease.
            pool.open -= pool.idle.size();
            closing.swap(pool.idle);
          }
        }
      }
      // Wakes all waiters because a failure can free several slots at once.
      pool.freed.notify_all();
      lease.ctx.reset();  // closed outside the lock
    };
    // A pooled connection waits at most the timeout for each reply (set once, when it was
    // made); a new one only what is left of this call's after connecting.
    const bool dialled_now = !lease.ctx;
    if (dialled_now) {
      auto dialled = dial(options_, deadline);
      if (!dialled) {
        done(false);
        return fail(dialled.error().text());
      }
      lease.ctx = std::move(*dialled);
    }
    redisContext* c = lease.ctx.get();
    // Nothing is sent yet; the first redisGetReply below flushes the whole queue, which makes this
    // one round trip.
    for (const auto& cmd : commands) {
      if (!append(c, cmd)) {
        done(false);
        return fail("out of memory");
      }
    }
    round_trips_.fetch_add(1, std::memory_order_relaxed);
    std::vector<ReplyPtr> replies;
    replies.reserve(commands.size());
    std::optional<IoFailure> broken;
    for (size_t i = 0; i < commands.size(); ++i) {
      void* raw = nullptr;
      if (redisGetReply(c, &raw) != REDIS_OK) {
        broken = io_failure(c, options_.timeout);
        break;
      }
      replies.emplace_back(static_cast<redisReply*>(raw));
    }
    if (broken) {
      done(false);
      // A connection that sat idle may have been closed by a restarted server before this
      // call reached it: one more try on a new connection. Never after a timeout.
      if (lease.reused && !broken->timed_out && attempt == 0 && left_until(deadline).count() > 0) {
        continue;
      }
      return fail(broken->text);
    }
    // A new connection still has the shorter limit left over from this call, so the full timeout
    // is set before another call can lease it. If that fails the connection is dropped, but the
    // replies already read are still returned.
    if (dialled_now && redisSetTimeout(c, to_timeval(options_.timeout)) != REDIS_OK) {
      done(false);
    } else {
      done(true);
    }
    std::vector<Reply> out;
    out.reserve(replies.size());
    for (const auto& r : replies) {
      // An error reply fails the call only after the connection went back as healthy. The server
      // has still run the other commands, as a pipeline is not a transaction.
      if (const redisReply* e = error_in(r.get())) return fail(std::string(e->str, e->len));
      out.push_back(convert(r.get()));
    }
    return out;
  }
}

core::Result<Reply> Client::command(const Command& args) {
  auto replies = pipeline({args});
  if (!replies) return core::fail(replies.error());
  return std::move(replies->front());
}

core::Result<Reply> Client::eval(const Script& script, const std::vector<std::string>& keys,
                                 const std::vector<std::string>& args) {
  Command cmd;
  cmd.reserve(3 + keys.size() + args.size());
  cmd.push_back("EVALSHA");
  cmd.push_back(script.sha1());
  // The key count tells the server where keys end and arguments begin: keys {"a"} and args {"b"}
  // are sent as "1", "a", "b".
  cmd.push_back(std::to_string(keys.size()));
  cmd.insert(cmd.end(), keys.begin(), keys.end());
  cmd.insert(cmd.end(), args.begin(), args.end());
  auto reply = command(cmd);
  // Searches the text rather than its start, because pipeline puts the server's address in front.
  // NOSCRIPT means nothing was run, so sending the script again does not run it twice.
  if (reply || reply.error().text().find("NOSCRIPT") == std::string::npos) return reply;
  // The server does not know the script yet (first use, or after a restart): send it whole.
  cmd[0] = "EVAL";
  cmd[1] = script.body();
  return command(cmd);
}

}  // namespace halvora::redis
