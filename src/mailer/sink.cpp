#include "src/mailer/sink.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "lib/core/dirs.h"
#include "lib/core/random.h"
#include "lib/core/text.h"
#include "src/mailer/sink_internal.h"

namespace halvora::mailer {
namespace {

struct UtcFields {
  int year;
  unsigned month, day;
  long hour, minute, second, nanos;
};

UtcFields utc_fields(core::Instant t) {
  using namespace std::chrono;
  // floor goes to the earlier midnight even before 1970, so t - day is never negative; a
  // truncating cast would round such instants up to the next day.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> tod{t - day};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          tod.hours().count(),
          tod.minutes().count(),
          static_cast<long>(tod.seconds().count()),
          static_cast<long>(tod.subseconds().count())};
}

// Writes `content` to the new file `path` (0644 before the umask).
core::Status write_new_file(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return core::fail(core::os_error("open", path, errno));
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return core::fail(core::os_error("write", path, err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return core::fail(core::os_error("close", path, errno));
  return {};
}

// Writes `content` as the whole file at `path` (created, or replaced if it exists): written
// under a hidden temporary name in the same folder, then renamed, so that a failed write (a
// full disk) leaves no partial file behind, and a reader never sees one.
core::Status write_whole_file(const std::string& path, std::string_view content) {
  const std::string temp =
      (std::filesystem::path(path).parent_path() / ("." + core::uuid_v4() + ".tmp")).string();
  auto st = write_new_file(temp, content);
  if (st && ::rename(temp.c_str(), path.c_str()) != 0) {
    st = core::fail(core::os_error("rename", path, errno));
  }
  if (!st) ::unlink(temp.c_str());
  return st;
}

// File names are at most 255 bytes (NAME_MAX); the base name carries a 35-byte time stamp
// prefix and the longest extension is ".html".
constexpr std::size_t kMaxFileName = 255;
constexpr std::size_t kStampPrefix = std::string_view("20061002T150405.000000007Z__email__").size();
// 255 - 35 - 5 = 215 bytes; the shorter ".eml" and ".txt" then fit as well.
constexpr std::size_t kMaxRecipientPart =
    kMaxFileName - kStampPrefix - std::string_view(".html").size();

// FNV-1a: a short, stable tag that keeps cut names of different recipients apart.
std::uint32_t fnv1a(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (char c : s) {
    // Without the cast, bytes from 0x80 up would be sign-extended where char is signed, giving
    // another hash there.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// The cleaned recipient, cut to fit a file name: its beginning stays readable, and "_" with
// eight hex digits of the whole recipient's hash marks the cut.
std::string fit_recipient(std::string_view to) {
  std::string cleaned = detail::sanitizeRecipient(to);
  if (cleaned.size() <= kMaxRecipientPart) return cleaned;
  // Hashes the text before cleaning, so long recipients that differ only in replaced characters
  // normally still get different tags. The tag takes 9 bytes, leaving 215 - 9 = 206 for the
  // beginning.
  const std::string tag = fmt::format("_{:08x}", fnv1a(core::trim_space(to)));
  cleaned.resize(kMaxRecipientPart - tag.size());
  return cleaned + tag;
}

// "/" is not in the set, so a cleaned recipient stays a single path component.
bool kept_in_file_name(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' ||
         c == '.' || c == '_' || c == '-';
}

}  // namespace

std::string detail::sanitizeRecipient(std::string_view to) {
  std::string_view trimmed = core::trim_space(to);
  if (trimmed.empty()) return "unknown";
  std::string out;
  out.reserve(trimmed.size());
  bool in_run = false;
  // Works byte by byte: the two bytes of a UTF-8 "é" form one run and give one "_". A kept
  // character ends the run, so "a/b c" becomes "a_b_c".
  for (char c : trimmed) {
    if (kept_in_file_name(c)) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  return out;
}

std::string sink_base_name(core::Instant t, std::string_view to) {
  UtcFields f = utc_fields(t);
  // Zero padding keeps the stamp at the 35 bytes that kStampPrefix counts, for years up to 9999,
  // and makes names sort by time.
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:09d}Z__email__{}", f.year, f.month,
                     f.day, f.hour, f.minute, f.second, f.nanos, fit_recipient(to));
}

core::Result<std::shared_ptr<SinkMailer>> NewSinkMailer(const std::string& dir, core::Clock clock) {
  if (auto st = core::make_dirs(dir); !st) return core::fail_wrap("create sink dir", st.error());
  return std::make_shared<SinkMailer>(dir, std::move(clock));
}

core::Status SinkMailer::Send(const core::Cancellation& ctx, std::string_view to,
                              std::string_view subject, std::string_view htmlBody,
                              std::string_view textBody) const {
  if (auto err = ctx.err()) return core::fail(*err);

  const std::string base = (std::filesystem::path(dir_) / sink_base_name(nowFn_(), to)).string();
  UtcFields d = utc_fields(nowFn_());
  const std::string date = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", d.year,
                                       d.month, d.day, d.hour, d.minute, d.second);
  const std::string summary =
      fmt::format("Subject: {}\nTo: {}\nDate: {}\n\nTEXT:\n{}\n\nHTML:\n{}\n", subject, to, date,
                  textBody, htmlBody);

  if (auto st = write_whole_file(base + ".eml", summary); !st) {
    return core::fail_wrap("write sink eml", st.error());
  }
  if (auto st = write_whole_file(base + ".txt", textBody); !st) {
    return core::fail_wrap("write sink text", st.error());
  }
  if (auto st = write_whole_file(base + ".html", htmlBody); !st) {
    return core::fail_wrap("write sink html", st.error());
  }
  return {};
}

}  // namespace halvora::mailer
