// Errors as values: every fallible operation returns util::Result<T> (a value or an Error),
// and nothing throws across a task or a callback.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace util {

// An error carries its text. Errors that callers compare by identity (such as the agent's
// "device removed") are created once and compared with isSame().
class Error {
 public:
  Error() : text_(std::make_shared<const std::string>()) {}
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

  const std::string& text() const { return *text_; }
  // True when both values are copies of the same created error.
  bool isSame(const Error& other) const { return text_ == other.text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

// Marks an error on its way into a Result: `return util::fail("bad thing");`.
struct Failure {
  Error err;
};
inline Failure fail(std::string text) { return Failure{Error(std::move(text))}; }
inline Failure fail(Error err) { return Failure{std::move(err)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}    // NOLINT: implicit
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f.err)) {}  // NOLINT: implicit

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : err_(std::move(f.err)), ok_(false) {}  // NOLINT: implicit

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return err_; }

 private:
  Error err_;
  bool ok_ = true;
};

using Status = Result<void>;
inline Status ok() { return Status(); }

}  // namespace util
