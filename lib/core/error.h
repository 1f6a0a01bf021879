// Error values for the whole program: a text, an optional wrapped cause and an identity.
// Errors are cheap to copy (one shared node); `is` compares identities along the chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace halvora::core {

class Error {
 public:
  // A new error with its own identity; copies of it share that identity.
  explicit Error(std::string text);
  // A new error that carries a status code (for example an HTTP status) next to its text.
  Error(std::string text, int code);

  // The full text: "prefix: cause text" for wrapped errors.
  const std::string& text() const { return node_->full; }
  // The code of the nearest error in the chain that carries one, else 0.
  int code() const;
  // The wrapped cause, or nullptr for an error that wraps nothing.
  const Error* cause() const { return node_->cause.get(); }

  // True when this very error (not a copy of its text) is `target` or wraps it.
  bool is(const Error& target) const;

  friend Error wrap(std::string_view prefix, const Error& cause);

 private:
  struct Node {
    std::string full;
    int code = 0;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// "prefix: <cause text>", keeping the cause recognisable by `is`.
Error wrap(std::string_view prefix, const Error& cause);

inline bool is(const Error& err, const Error& target) {
  return err.is(target);
}

// A value or an error. Dropping one unread is a compile warning (an error with -Werror):
// a failure nobody looks at is a failure reported as success. Drop one on purpose with
// `core::ignore(result, "why")`.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  // Takes what the std::expected operations (transform, or_else...) hand back.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

using Status = Result<void>;

// Drops a result on purpose; `why` says at the call site why its failure does not matter.
template <typename T>
constexpr void ignore(const Result<T>& /*result*/, std::string_view /*why*/) {}

// Shorthands for the failing side of a Result: `return core::fail("bad input");`
inline std::unexpected<Error> fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail_wrap(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(wrap(prefix, cause));
}

// "op path: reason" for a system call on `path` that failed with errno `err`
// ("open data/x: No such file or directory").
Error os_error(std::string_view op, std::string_view path, int err);

}  // namespace halvora::core
