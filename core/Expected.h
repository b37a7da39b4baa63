/*
 * Holds either a result or an error and makes the caller look before using it. A failing function
 * returns an Unexpected, which converts to whichever Expected the function declares; a succeeding
 * one returns the plain value. Access to the side that is not held is a programming error caught
 * by assert, so has_value() comes first.
 */
#pragma once

// A value or an error, for C++20 (std::expected arrives with C++23). Every
// fallible operation of the host returns one; exceptions stay inside the
// JSON coding kit and never cross a library boundary.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace vesk::core {

template <class E>
class Unexpected {
public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  E &error() & { return error_; }
  E &&error() && { return std::move(error_); }
  const E &error() const & { return error_; }

private:
  E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

template <class T, class E>
class [[nodiscard]] Expected {
public:
  using value_type = T;
  using error_type = E;

  // The constraint removes this constructor when T cannot be built from the argument, which leaves
  // an Unexpected to the overload below. Construction by index keeps the two sides apart even
  // where T and E are the same type.
  template <class U = T>
    requires std::is_constructible_v<T, U &&>
  Expected(U &&value) : storage_(std::in_place_index<0>, std::forward<U>(value)) {}
  // G may differ from E as long as E can be constructed from it.
  template <class G>
  Expected(Unexpected<G> unexpected)
      : storage_(std::in_place_index<1>, std::move(unexpected).error()) {}

  bool has_value() const { return storage_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T &value() & { return checkedValue(*this); }
  const T &value() const & { return checkedValue(*this); }
  T &&value() && { return std::move(checkedValue(*this)); }
  T &operator*() & { return value(); }
  const T &operator*() const & { return value(); }
  T &&operator*() && { return std::move(*this).value(); }
  T *operator->() { return &value(); }
  const T *operator->() const { return &value(); }

  E &error() & { return checkedError(*this); }
  const E &error() const & { return checkedError(*this); }
  E &&error() && { return std::move(checkedError(*this)); }

  template <class U>
  T value_or(U &&fallback) const & {
    return has_value() ? std::get<0>(storage_) : static_cast<T>(std::forward<U>(fallback));
  }

private:
  // One body serves const and non-const callers, as Self deduces the constness. Where assert is
  // compiled out, std::get still throws on the wrong side.
  template <class Self>
  static auto &checkedValue(Self &self) {
    assert(self.has_value());
    return std::get<0>(self.storage_);
  }
  template <class Self>
  static auto &checkedError(Self &self) {
    assert(!self.has_value());
    return std::get<1>(self.storage_);
  }

  std::variant<T, E> storage_;
};

// With no value to store, a flag marks failure, since a default-constructed E could pass for a
// real error. E must therefore be default-constructible. Default construction means success.
template <class E>
class [[nodiscard]] Expected<void, E> {
public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
  Expected(Unexpected<G> unexpected) : error_(std::move(unexpected).error()), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  E &error() & {
    assert(failed_);
    return error_;
  }
  const E &error() const & {
    assert(failed_);
    return error_;
  }
  E &&error() && {
    assert(failed_);
    return std::move(error_);
  }

private:
  E error_{};
  bool failed_ = false;
};

} // namespace vesk::core
