#include "lib/tmpl/template.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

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

core::Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return core::fail(fmt::format("open {}: {}", path, reason));
  }
  std::string text;
  char buf[16384];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return core::fail(fmt::format("read {}: i/o error", path));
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
    return core::fail(fmt::format("template: no template {:?} in the set", std::string(name)));
  }
  if (it->second.error) return core::fail(*it->second.error);
  return detail::execute(*impl_, it->second.instance, data, limits, out);
}

bool Set::has(std::string_view name) const { return impl_->by_name.contains(name); }

core::Result<Set> parse_sources(std::span<const Source> sources, Mode mode) {
  if (sources.empty()) return core::fail("template: no files named");
  auto impl = std::make_unique<detail::SetImpl>();
  impl->mode = mode;
  for (const Source& src : sources) {
    const std::string& text = impl->sources.emplace_back(src.text);
    auto parsed = detail::parse(src.name, text);
    if (!parsed) return std::unexpected(parsed.error());
    for (detail::Template& t : *parsed) {
      const detail::Template& stored = impl->templates.emplace_back(std::move(t));
      auto [it, fresh] = impl->by_name.try_emplace(stored.name, &stored);
      // A later definition replaces an earlier one unless it is empty, so that a page can
      // override a {{block}} of the layout, while a file of defines does not blank itself out.
      if (!fresh && !stored.empty) it->second = &stored;
    }
  }
  if (mode == Mode::Html) {
    auto st = detail::escape_set(*impl);
    if (!st) return std::unexpected(st.error());
  } else {
    detail::link_text_set(*impl);
  }
  return Set(std::move(impl));
}

core::Result<Set> parse_files(std::span<const std::string> paths, Mode mode) {
  std::vector<Source> sources;
  sources.reserve(paths.size());
  for (const std::string& path : paths) {
    auto text = read_file(path);
    if (!text) return std::unexpected(text.error());
    sources.push_back(Source{base_name(path), std::move(*text)});
  }
  return parse_sources(sources, mode);
}

}  // namespace halvora::tmpl
