#include "lib/tmpl/file_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <liburing.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace halvora::tmpl::detail {
namespace {

std::string reason_of(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

core::Status open_failed(std::string_view path, int err) {
  return core::fail(fmt::format("open {}: {}", path, reason_of(err)));
}
core::Status read_failed(std::string_view path, int err) {
  return core::fail(fmt::format("read {}: {}", path, reason_of(err)));
}

// A file read shorter than this was read whole: a regular file reads short only at its end.
constexpr std::size_t kChunk = 16384;

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One read, repeated when a signal interrupts it: the bytes read, or -1 with errno set.
ssize_t read_some(int fd, char* buf, std::size_t size) {
  while (true) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// The path with a NUL after it, as open wants it: on the stack when it fits, as it always does.
class CPath {
 public:
  CPath() { short_[0] = '\0'; }  // a batch's unused paths are never read: no need to clear them
  explicit CPath(std::string_view path) { set(path); }
  void set(std::string_view path) {
    if (path.size() < sizeof short_) {
      std::memcpy(short_, path.data(), path.size());
      short_[path.size()] = '\0';
      long_.clear();
    } else {
      long_.assign(path);
    }
  }
  const char* c_str() const { return long_.empty() ? short_ : long_.c_str(); }

 private:
  char short_[512];
  std::string long_;
};

std::string_view keep(Arena& arena, std::string_view text) {
  char* kept = arena.allocate_chars(text.size());
  std::memcpy(kept, text.data(), text.size());
  return {kept, text.size()};
}

// One file with plain system calls. Template files are small: one read into a buffer on the
// stack takes all of a file shorter than the buffer, so open, read and close are the only
// calls. A file that fills the buffer is measured with fstat and read on until its end.
core::Result<std::string_view> read_file(std::string_view path, Arena& arena) {
  CPath c_path(path);
  Fd f{::open(c_path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(open_failed(path, errno).error());
  char first[kChunk];
  ssize_t n = read_some(f.fd, first, sizeof first);
  if (n < 0) return std::unexpected(read_failed(path, errno).error());
  auto used = static_cast<std::size_t>(n);
  if (used < sizeof first) return keep(arena, {first, used});
  struct stat st {};
  std::size_t size = 2 * sizeof first;
  if (::fstat(f.fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= used) {
    size = static_cast<std::size_t>(st.st_size) + 1;  // one more byte shows the end at once
  }
  std::string large(first, used);
  while (true) {
    if (used == large.size()) large.resize(std::max(size, 2 * large.size()));
    n = read_some(f.fd, large.data() + used, large.size() - used);
    if (n < 0) return std::unexpected(read_failed(path, errno).error());
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return keep(arena, {large.data(), used});
}

// A forked child shares its parent's rings: it must make its own before reading.
std::atomic<unsigned> fork_generation{0};
void after_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Results by which a ring says that the kernel cannot do the operation at all, rather than
// that the file is at fault: the batch is read again with plain calls, which tell the truth.
bool unsupported(int res) { return res == -EINVAL || res == -EOPNOTSUPP || res == -ENOSYS; }

// A thread's ring: kBatch files at a time, each opened into a slot of the ring's own file
// table, read into its part of the buffer and closed again, linked so that one submission does
// it all. The links are hard: a read follows its open and a close its read even when the one
// before failed, so that every slot is empty again when the batch ends.
class Ring {
 public:
  static constexpr unsigned kBatch = 8;

  // A ring, or none where the kernel offers none.
  static std::unique_ptr<Ring> make(unsigned generation) {
    static const bool fork_hook = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
    if (!fork_hook) return nullptr;
    std::unique_ptr<Ring> r(new Ring(generation));
    io_uring_params params{};
    // Every prepared entry is submitted even when one fails, so none is left for the next batch.
    params.flags = IORING_SETUP_SUBMIT_ALL;
    if (io_uring_queue_init_params(4 * kBatch, &r->ring_, &params) != 0) return nullptr;
    r->live_ = true;
    if (io_uring_register_files_sparse(&r->ring_, kBatch) != 0) return nullptr;
    r->buffer_ = std::make_unique_for_overwrite<char[]>(kBatch * kChunk);
    return r;
  }

  ~Ring() {
    if (live_) io_uring_queue_exit(&ring_);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  unsigned generation() const { return generation_; }

  // Reads paths (at most kBatch) into texts, or sets `status` to the first file's error.
  // False when the ring itself failed: the caller reads the batch with plain calls instead
  // and gives the ring up.
  bool read(std::span<const std::string_view> paths, Arena& arena, std::string_view* texts,
            core::Status& status) {
    const auto n = static_cast<unsigned>(paths.size());
    CPath c_paths[kBatch];  // read by the kernel when the batch is submitted
    for (unsigned i = 0; i < n; ++i) {
      c_paths[i].set(paths[i]);
      io_uring_sqe* open = io_uring_get_sqe(&ring_);
      io_uring_sqe* read = io_uring_get_sqe(&ring_);
      io_uring_sqe* close = io_uring_get_sqe(&ring_);
      if (open == nullptr || read == nullptr || close == nullptr) return false;
      // A slot of the ring's table is never inherited by a program this one starts.
      io_uring_prep_openat_direct(open, AT_FDCWD, c_paths[i].c_str(), O_RDONLY, 0, i);
      open->flags |= IOSQE_IO_HARDLINK;
      open->user_data = 3 * i;
      io_uring_prep_read(read, static_cast<int>(i), buffer_.get() + i * kChunk, kChunk, 0);
      read->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
      read->user_data = 3 * i + 1;
      io_uring_prep_close_direct(close, i);
      close->user_data = 3 * i + 2;
    }
    int results[3 * kBatch];
    if (!complete(3 * n, results)) return false;
    for (unsigned i = 0; i < n; ++i) {
      if (unsupported(results[3 * i]) || unsupported(results[3 * i + 1])) return false;
    }
    for (unsigned i = 0; i < n; ++i) {
      if (results[3 * i] < 0) {
        status = open_failed(paths[i], -results[3 * i]);
        return true;
      }
      int got = results[3 * i + 1];
      if (got < 0) {
        status = read_failed(paths[i], -got);
        return true;
      }
      if (static_cast<std::size_t>(got) == kChunk) {
        // A file that fills its part may go on: read it again whole.
        auto text = read_file(paths[i], arena);
        if (!text) {
          status = std::unexpected(text.error());
          return true;
        }
        texts[i] = *text;
        continue;
      }
      texts[i] = keep(arena, {buffer_.get() + i * kChunk, static_cast<std::size_t>(got)});
    }
    status = {};
    return true;
  }

 private:
  explicit Ring(unsigned generation) : generation_(generation) {}

  // Submits what is prepared and waits for its `count` completions in one call, then collects
  // them by their tags. A signal interrupts only the wait, which goes on.
  bool complete(unsigned count, int* results) {
    int submitted = io_uring_submit_and_wait(&ring_, count);
    if (submitted == -EINTR) submitted = static_cast<int>(count - io_uring_sq_ready(&ring_));
    if (submitted < 0 || static_cast<unsigned>(submitted) != count) return false;
    for (unsigned seen = 0; seen < count;) {
      io_uring_cqe* cqe = nullptr;
      int rc = io_uring_wait_cqe(&ring_, &cqe);
      if (rc == -EINTR) continue;
      if (rc < 0) return false;
      if (cqe->user_data >= count) return false;
      results[cqe->user_data] = cqe->res;
      io_uring_cqe_seen(&ring_, cqe);
      ++seen;
    }
    return true;
  }

  io_uring ring_{};
  bool live_ = false;
  std::unique_ptr<char[]> buffer_;
  unsigned generation_;
};

// This thread's ring: made on first use, remade after a fork, given up for good when the
// kernel offers none or it fails.
class ThreadRing {
 public:
  Ring* get() {
    const unsigned generation = fork_generation.load(std::memory_order_relaxed);
    if (ring_ && ring_->generation() != generation) ring_.reset();
    if (!ring_ && !given_up_) {
      ring_ = Ring::make(generation);
      given_up_ = ring_ == nullptr;
    }
    return ring_.get();
  }
  void give_up() {
    ring_.reset();
    given_up_ = true;
  }

 private:
  std::unique_ptr<Ring> ring_;
  bool given_up_ = false;
};

thread_local ThreadRing thread_ring;

}  // namespace

core::Status read_files_plain(std::span<const std::string_view> paths, Arena& arena,
                              std::string_view* texts) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto text = read_file(paths[i], arena);
    if (!text) return std::unexpected(text.error());
    texts[i] = *text;
  }
  return {};
}

core::Status read_files(std::span<const std::string_view> paths, Arena& arena,
                        std::string_view* texts) {
  for (std::size_t done = 0; done < paths.size();) {
    std::size_t n = std::min<std::size_t>(Ring::kBatch, paths.size() - done);
    auto batch = paths.subspan(done, n);
    Ring* ring = thread_ring.get();
    core::Status status;
    if (ring == nullptr || !ring->read(batch, arena, texts + done, status)) {
      if (ring != nullptr) thread_ring.give_up();
      status = read_files_plain(batch, arena, texts + done);
    }
    if (!status) return status;
    done += n;
  }
  return {};
}

}  // namespace halvora::tmpl::detail
