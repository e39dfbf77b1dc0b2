// Result is what a call that can fail gives back: its value, or the failure
// that prevented it. The listener, the server and the Docker client all
// answer this way, so that a caller tests and reports every failure alike.
// Header-only, C++20 (std::expected is C++23).
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace result {

// Failure is why a call has no value: a message text complete enough to be
// logged as it is. message() lets msgformat print it with %v and %w.
struct Failure {
  std::string text;
  const std::string& message() const noexcept { return text; }
};

// Result holds either a value of T or a failure of E (a Failure unless the
// caller needs more than a text to decide what to do). Asking a Result for
// the side it does not hold throws std::bad_variant_access: test ok() first.
template <class T, class E = Failure>
class Result {
  static_assert(!std::is_same_v<T, E>, "a value and a failure must be told apart by type");

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: a value is a Result
  Result(E failure) : v_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT: so is a failure

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

}  // namespace result
