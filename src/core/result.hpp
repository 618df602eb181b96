// Errors as values: Result<T, E> with the interface of std::expected (which neither standard library
// here ships in a form both compilers accept).
#pragma once

#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zeva {

// Marks a value as an error, so that Result can tell the two sides apart even when T and E are the
// same type: in a Result<std::string>, a plain string becomes the value and fail("x") becomes the
// error.
template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : error_(std::move(e)) {}
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

// The decay makes the wrapper own its error: an lvalue is copied in, an rvalue moved, and no
// reference is kept.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

// Shorthand for the common case of a text error.
inline Unexpected<std::string> fail(std::string text) { return Unexpected<std::string>(std::move(text)); }

// Must not return: the accessors read the requested alternative right after their check.
[[noreturn]] void result_access_abort(const char* what) noexcept;

// Holds either a value (index 0) or an error (index 1). Alternatives are picked by index, not by
// type, since T and E may be the same.
template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // Lets a function simply return its value. Result itself is excluded so that copies and moves
  // reach their own constructors, and Unexpected<E> so that an error is not taken for a value.
  template <class U = T>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, Unexpected<E>>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // Implicit, and independent of T, so that TRY can pass the error of a Result<A> out of a
  // function returning Result<B>.
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { check_value(); return std::get<0>(v_); }
  const T& value() const& { check_value(); return std::get<0>(v_); }
  // The reference points into this Result, so it must be used or moved from before the Result
  // goes.
  T&& value() && { check_value(); return std::get<0>(std::move(v_)); }
  E& error() & { check_error(); return std::get<1>(v_); }
  const E& error() const& { check_error(); return std::get<1>(v_); }
  E&& error() && { check_error(); return std::get<1>(std::move(v_)); }

  // These go through value(), so dereferencing an error aborts as well instead of being undefined.
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Does not abort on an error, but the caller evaluates `other` even when it is not needed.
  template <class U>
  T value_or(U&& other) const& { return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(other)); }
  template <class U>
  T value_or(U&& other) && { return has_value() ? std::get<0>(std::move(v_)) : static_cast<T>(std::forward<U>(other)); }

  // Maps the error, keeping the value (for adding context: "open: ...").
  template <class F>
  auto transform_error(F&& f) && -> Result<T, std::decay_t<std::invoke_result_t<F, E&&>>> {
    if (has_value()) return std::get<0>(std::move(v_));
    // `f` runs only on an error and may change its type. In user_runtime_folder it puts "no
    // private runtime folder: " before the text check_private gave.
    return unexpected(f(std::get<1>(std::move(v_))));
  }

 private:
  void check_value() const { if (!has_value()) result_access_abort("value() on an error Result"); }
  void check_error() const { if (has_value()) result_access_abort("error() on a value Result"); }
  std::variant<T, E> v_;
};

// A variant cannot hold void, so success is only the absence of an error, kept as a flag beside
// the error.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // The default is success, which is why functions end with `return {};`.
  Result() = default;
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Unexpected<G> u) : err_(std::move(u).error()), has_error_(true) {}

  bool has_value() const noexcept { return !has_error_; }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { if (has_error_) result_access_abort("value() on an error Result"); }
  E& error() & { check_error(); return err_; }
  const E& error() const& { check_error(); return err_; }
  E&& error() && { check_error(); return std::move(err_); }

  template <class F>
  auto transform_error(F&& f) && -> Result<void, std::decay_t<std::invoke_result_t<F, E&&>>> {
    if (!has_error_) return {};
    return unexpected(f(std::move(err_)));
  }

 private:
  void check_error() const { if (!has_error_) result_access_abort("error() on a value Result"); }
  // Exists on success too, so E must be default constructible here. Only the flag decides the
  // outcome: an error with an empty text is still an error.
  E err_{};
  bool has_error_ = false;
};

}  // namespace zeva

// TRY(expr): evaluates a Result; on error returns the error from the enclosing function, else yields
// the value. TRY_VOID for Result<void>. Statement expressions: g++ and clang both accept them.
#define TRY(expr)                                                   \
  ({                                                                \
    auto&& zeva_try_result_ = (expr);                               \
    if (!zeva_try_result_)                                          \
      return ::zeva::unexpected(std::move(zeva_try_result_).error()); \
    std::move(zeva_try_result_).value();                            \
  })

// The loop makes the macro a single statement, usable after an `if` without braces. The expression
// is evaluated once, and the enclosing function must return a type that can be built from the
// error.
#define TRY_VOID(expr)                                              \
  do {                                                              \
    auto&& zeva_try_result_ = (expr);                               \
    if (!zeva_try_result_)                                          \
      return ::zeva::unexpected(std::move(zeva_try_result_).error()); \
  } while (0)
