/*
 * Turns the rest of a request path into a name below a root directory, reads that file whole into
 * memory and sends it with a content type and modification time. The handler resolves the path as
 * text first, then opens it, and tries index.html once if it names a directory. When no regular
 * file can be opened, the request goes to the next stage before any header is set. Nothing is
 * cached between requests.
 */
#include "lib/web/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/url/pct_string_view.hpp>
#include <optional>
#include <vector>

#include "lib/core/text.h"
#include "lib/web/http_date.h"
#include "lib/web/router_match.h"

namespace halvora::web {

std::optional<std::string> resolve_static_path(std::string_view root, std::string_view rest) {
  auto pct = boost::urls::make_pct_string_view(rest);
  if (!pct) return std::nullopt;
  std::string decoded = pct->decode();
  // The path later goes to open() as a C string, which would end at the NUL: "/nul%00.txt" would
  // open "nul".
  if (decoded.find('\0') != std::string::npos) return std::nullopt;

  // Splitting comes after decoding, so an encoded dot or slash counts like a plain one:
  // "/a/%2e%2e%2f%2e%2e%2fsecret" splits into a, .., .., secret and gives root + "/secret". The
  // views point into `decoded`, which must outlive them.
  std::vector<std::string_view> segments;
  std::string_view view = decoded;
  while (!view.empty()) {
    auto slash = view.find('/');
    std::string_view seg = view.substr(0, slash);
    view = slash == std::string_view::npos ? std::string_view{} : view.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // With no segment left to drop, ".." is ignored, so the result still starts with `root`.
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out(root);
  for (auto seg : segments) out.append("/").append(seg);
  return out;
}

namespace {

struct TypeByExtension {
  std::string_view ext;
  std::string_view type;
};

// Extensions are lower case without the dot, to match the lower-cased lookup. The array size must
// equal the number of rows: a spare empty row would match a name ending in a dot.
constexpr std::array<TypeByExtension, 26> kTypes = {{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "text/xml; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/vnd.microsoft.icon"},
    {"avif", "image/avif"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"wasm", "application/wasm"},
    {"webmanifest", "application/manifest+json"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
}};

// A guess from the first bytes, for files whose extension says nothing.
std::string sniff(std::string_view head) {
  auto starts = [&](std::string_view sig) { return head.starts_with(sig); };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("%PDF-")) return "application/pdf";
  // Bytes 4 to 7 hold the RIFF size and are skipped. The length test must come first, since
  // substr(8) throws on a head under 8 bytes.
  if (starts("RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("wOFF")) return "font/woff";
  if (starts("wOF2")) return "font/woff2";
  std::string_view text = core::trim_space(head);
  std::string lower = core::ascii_lower(text.substr(0, 14));
  if (lower.starts_with("<!doctype html") || lower.starts_with("<html") ||
      lower.starts_with("<head") || lower.starts_with("<body")) {
    return "text/html; charset=utf-8";
  }
  if (lower.starts_with("<?xml")) return "text/xml; charset=utf-8";
  // Bytes from 0x80 up pass, so UTF-8 counts as text, and so does an empty file.
  for (unsigned char ch : head) {
    if (ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\f' && ch != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// The whole file, with its modification time; none when it is missing or not a regular file.
struct FileContent {
  std::string data;
  std::time_t mtime;
};

std::optional<FileContent> read_regular_file(const std::string& path, bool& is_dir) {
  is_dir = false;
  // Without O_NONBLOCK, opening a FIFO would wait for a writer and hold the worker forever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // fstat asks the open descriptor, so type and size belong to the very file read below, even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    is_dir = S_ISDIR(st.st_mode);
    ::close(fd);
    return std::nullopt;
  }
  FileContent out{std::string(static_cast<std::size_t>(st.st_size), '\0'), st.st_mtime};
  std::size_t got = 0;
  while (got < out.data.size()) {
    ssize_t n = ::read(fd, out.data.data() + got, out.data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file that shrank after fstat ends the loop early; cutting to `got` drops the unfilled zero
  // bytes.
  out.data.resize(got);
  return out;
}

}  // namespace

std::string content_type_for(std::string_view file_name, std::string_view head) {
  auto slash = file_name.rfind('/');
  // Directories are cut off first, so the dot in "dir.d/README" does not start an extension.
  std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = core::ascii_lower(base.substr(dot + 1));
    for (const auto& t : kTypes) {
      if (t.ext == ext) return std::string(t.type);
    }
  }
  return sniff(head.substr(0, 512));
}

Handler static_files(std::string prefix, std::string root) {
  std::string match = detection_path(prefix);
  return [match = std::move(match), root = std::move(root)](Context& c) -> core::Status {
    // The prefix matched the lower-cased path; the rest keeps the letters as received.
    std::string_view rest = c.path().substr(std::min(match.size(), c.path().size()));
    auto path = resolve_static_path(root, rest);
    if (!path) return c.next();
    bool is_dir = false;
    auto file = read_regular_file(*path, is_dir);
    if (!file && is_dir) {
      *path += "/index.html";
      // The longer `path` also gives content_type_for the html extension below.
      file = read_regular_file(*path, is_dir);
    }
    if (!file) return c.next();

    c.set_header("Last-Modified", format_http_date(file->mtime));
    // A copy dated at or after the file's time is still current, so the 304 goes out without the
    // data. Last-Modified is set before this and goes with both replies.
    if (auto since = parse_http_date(c.header("If-Modified-Since"));
        since && file->mtime <= *since) {
      c.status(304);
      return {};
    }
    c.content_type(content_type_for(*path, file->data));
    c.status(200);
    return c.send(std::move(file->data));
  };
}

}  // namespace halvora::web
