// printf-style message formatting over typed arguments.
//
// Placeholders: %s (text unchanged, or a value's text form), %v and %w (default
// text form; a failure by its message), %d (decimal integer), %q (quoted, with
// backslash escapes), %% (a percent sign). Arguments are never read as formats.
// A type gets a text form by a free function `void AppendText(std::string&, const T&)`
// found by argument-dependent lookup; anything with `.message()` (an error code,
// a failure) prints that message.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace msgformat {

// HasAppendText: T has a text form of its own, AppendText(out, value).
template <class T>
concept HasAppendText = requires(std::string& out, const T& v) {
  AppendText(out, v);
};

// HasMessage: T prints as its message() (an error code, a failure).
template <class T>
concept HasMessage = requires(const T& v) {
  { v.message() } -> std::convertible_to<std::string_view>;
};

// Arg is one argument of a message, held by reference: it lives only for the
// call.
class Arg {
 public:
  enum class Kind : unsigned char { kText, kSigned, kUnsigned, kCustom };

  Arg(std::string_view s) noexcept : kind_(Kind::kText), text_(s) {}
  Arg(const std::string& s) noexcept : kind_(Kind::kText), text_(s) {}
  Arg(const char* s) noexcept : kind_(Kind::kText), text_(s ? s : "") {}

  template <std::signed_integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>) Arg(T v)
  noexcept : kind_(Kind::kSigned), signed_(v) {}

  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Arg(T v)
  noexcept : kind_(Kind::kUnsigned), unsigned_(v) {}

  template <class T>
  requires(HasAppendText<T> && !std::convertible_to<const T&, std::string_view>) Arg(const T& v)
  noexcept
      : kind_(Kind::kCustom), custom_{&v, [](std::string& out, const void* p) {
                                        AppendText(out, *static_cast<const T*>(p));
                                      }} {}

  template <class T>
  requires(HasMessage<T> && !HasAppendText<T> && !std::convertible_to<const T&, std::string_view>)
      Arg(const T& v)
  noexcept
      : kind_(Kind::kCustom), custom_{&v, [](std::string& out, const void* p) {
                                        out.append(static_cast<const T*>(p)->message());
                                      }} {}

  Kind kind() const noexcept { return kind_; }
  std::string_view text() const noexcept { return text_; }
  std::int64_t signedValue() const noexcept { return signed_; }
  std::uint64_t unsignedValue() const noexcept { return unsigned_; }
  // appendText appends the value's default text form.
  void appendText(std::string& out) const;

 private:
  struct Custom {
    const void* value;
    void (*append)(std::string&, const void*);
  };
  Kind kind_;
  union {
    std::string_view text_;
    std::int64_t signed_;
    std::uint64_t unsigned_;
    Custom custom_;
  };
};

// AppendFormat appends `format` with `args` put in to `out`.
void AppendFormat(std::string& out, std::string_view format, std::span<const Arg> args);

inline void AppendFormat(std::string& out, std::string_view format,
                         std::initializer_list<Arg> args) {
  AppendFormat(out, format, std::span<const Arg>(args.begin(), args.size()));
}

// Format is `format` with `args` put in.
template <class... A>
std::string Format(std::string_view format, const A&... args) {
  std::string out;
  AppendFormat(out, format, {Arg(args)...});
  return out;
}

// AppendQuoted appends `s` between double quotes, escaping quotes,
// backslashes and non-printable characters (\n, \t, \xNN, \uNNNN ...).
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace msgformat
