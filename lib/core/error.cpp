/*
 * Builds error chains from immutable shared nodes and walks them from the outermost error to the
 * innermost cause. wrap adds a node in front, while copying an Error shares its node, which is
 * what makes identity survive copies.
 */
#include "lib/core/error.h"

#include <system_error>

namespace halvora::core {

Error::Error(std::string text) : Error(std::move(text), 0) {}

Error::Error(std::string text, int code)
    : node_(std::make_shared<const Node>(Node{std::move(text), code, nullptr})) {}

int Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Wrapping nodes hold 0, which means no code here, so the walk goes on to the cause.
    if (e->node_->code != 0) return e->node_->code;
  }
  return 0;
}

bool Error::is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Compares node addresses, so two errors built separately from equal text differ.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

Error wrap(std::string_view prefix, const Error& cause) {
  std::string full;
  full.reserve(prefix.size() + 2 + cause.text().size());
  full.append(prefix).append(": ").append(cause.text());
  return Error(std::make_shared<const Error::Node>(
      Error::Node{std::move(full), 0, std::make_shared<const Error>(cause)}));
}

Error os_error(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text.append(" ").append(path).append(": ");
  text.append(std::error_code(err, std::generic_category()).message());
  return Error(std::move(text));
}

}  // namespace halvora::core
