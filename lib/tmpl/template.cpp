#include "lib/tmpl/template.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/tmpl/escape.h"
#include "lib/tmpl/exec.h"
#include "lib/tmpl/parser.h"
#include "lib/tmpl/set_impl.h"

namespace halvora::tmpl {
namespace {

std::string base_name(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string reason_of(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

// The whole file, read with plain system calls (every render reads its files again).
core::Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::fail(fmt::format("open {}: {}", path, reason_of(errno)));
  // Reads straight into the text, and stops at the size that fstat reported, which saves
  // the system call that would only confirm the end of the file.
  std::string text;
  struct stat st {};
  std::size_t expected = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) expected = static_cast<std::size_t>(st.st_size);
  std::size_t used = 0;
  text.resize(expected > 0 ? expected : 16384);
  while (true) {
    if (used == text.size()) {
      if (expected > 0 && used == expected) break;
      text.resize(text.size() * 2);
    }
    ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return core::fail(fmt::format("read {}: {}", path, reason_of(err)));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  ::close(fd);
  return text;
}

}  // namespace

Set::Set(std::unique_ptr<detail::SetImpl> impl) : impl_(std::move(impl)) {}
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;
Set::~Set() = default;

core::Result<std::string> Set::execute(std::string_view name, const Value& data,
                                       const Limits& limits) const {
  std::string out;
  auto st = execute_into(out, name, data, limits);
  if (!st) return std::unexpected(st.error());
  return out;
}

core::Status Set::execute_into(std::string& out, std::string_view name, const Value& data,
                               const Limits& limits) const {
  auto it = impl_->entries.find(name);
  if (it == impl_->entries.end()) {
    if (impl_->by_name.contains(name)) {
      return core::fail(fmt::format("template: {:?} was not prepared for execution in this set",
                                    std::string(name)));
    }
    return core::fail(fmt::format("template: no template {:?} in the set", std::string(name)));
  }
  if (it->second.error) return core::fail(*it->second.error);
  // Pages are usually a few times longer than their templates.
  out.reserve(out.size() + std::min<std::size_t>(4 * impl_->source_bytes, 1 << 20));
  return detail::execute(*impl_, it->second.instance, data, limits, out);
}

bool Set::has(std::string_view name) const {
  return impl_->by_name.contains(name);
}

core::Result<Set> parse_sources(std::span<const Source> sources, Mode mode,
                                std::string_view entry) {
  return parse_owned(std::vector<Source>(sources.begin(), sources.end()), mode, entry);
}

core::Result<Set> parse_owned(std::vector<Source> sources, Mode mode, std::string_view entry) {
  if (sources.empty()) return core::fail("template: no files named");
  // Default-initialised, so that the arena's first block is not zeroed on every parse.
  auto impl = std::make_unique_for_overwrite<detail::SetImpl>();
  impl->mode = mode;
  for (Source& src : sources) {
    const std::string& text = impl->sources.emplace_back(std::move(src.text));
    impl->source_bytes += text.size();
    auto parsed = detail::parse(src.name, text, impl->arena.alloc(), impl->literals);
    if (!parsed) return std::unexpected(parsed.error());
    for (detail::Template& t : *parsed) {
      const detail::Template& stored = impl->templates.emplace_back(std::move(t)).value;
      auto [it, fresh] = impl->by_name.try_emplace(stored.name, &stored);
      // A later definition replaces an earlier one unless it is empty, so that a page can
      // override a {{block}} of the layout, while a file of defines does not blank itself out.
      if (!fresh && !stored.empty) it->second = &stored;
    }
  }
  if (mode == Mode::kHtml) {
    auto st = detail::escape_set(*impl, entry);
    if (!st) return std::unexpected(st.error());
  } else {
    detail::link_text_set(*impl);
  }
  return Set(std::move(impl));
}

core::Result<Set> parse_files(std::span<const std::string> paths, Mode mode,
                              std::string_view entry) {
  std::vector<Source> sources;
  sources.reserve(paths.size());
  for (const std::string& path : paths) {
    auto text = read_file(path);
    if (!text) return std::unexpected(text.error());
    sources.push_back(Source{base_name(path), std::move(*text)});
  }
  return parse_owned(std::move(sources), mode, entry);
}

}  // namespace halvora::tmpl
