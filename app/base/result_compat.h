// The part of std::expected<T, Error> that Quelma uses, for compilers whose std::expected does not
// build: clang before 16 cannot compile libstdc++ 12's conditionally trivial special members, and
// the libFuzzer build uses clang 14. error.h picks this class only there; every other build uses
// std::expected itself. Same spelling and meaning: has_value, operator bool, value, error,
// operator*, operator->, value_or, ==, construction from a value or a std::unexpected; a tagged
// union, since libstdc++ 12's std::variant trips clang 14 the same way.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>
#include <new>
#include <variant>  // std::monostate

namespace base {

// A declaration is enough for the templates themselves, but Error must be complete wherever a
// Result is instantiated, because the union stores one.
class Error;

// Together with IsResult this keeps the value constructor and the value comparison from accepting
// wrappers that have overloads of their own.
template <typename T>
struct IsUnexpected : std::false_type {};
template <typename G>
struct IsUnexpected<std::unexpected<G>> : std::true_type {};

template <typename T = void>
class Result;

template <typename T>
struct IsResult : std::false_type {};
template <typename U>
struct IsResult<Result<U>> : std::true_type {};

// The flag has_ says which union member is alive, and the two must change together. For void the
// value is a std::monostate, so success is constructed and destroyed by the same code as for other
// types.
template <typename T>
class Result {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  using value_type = T;
  using error_type = Error;

  // No union member exists until placement new creates one. The default is a success with a
  // value-initialised value, so Result<int>() holds 0.
  Result() : has_(true) { new (&value_) Value(); }

  // Without these constraints the forwarding constructor would be a better match than the copy
  // constructor for a non-const Result. It is implicit only where U converts to the value
  // implicitly.
  template <typename U = Value>
    requires(!std::is_void_v<T> && !IsUnexpected<std::remove_cvref_t<U>>::value &&
             !IsResult<std::remove_cvref_t<U>>::value &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
             std::is_constructible_v<Value, U &&>)
  explicit(!std::is_convertible_v<U&&, Value>) Result(U&& value) : has_(true) {
    new (&value_) Value(std::forward<U>(value));
  }

  template <typename G>
  Result(const std::unexpected<G>& e) : has_(false) {
    new (&error_) Error(e.error());
  }
  template <typename G>
  Result(std::unexpected<G>&& e) : has_(false) {
    new (&error_) Error(std::move(e.error()));
  }

  // Converts between value types, such as Result<int> to Result<long>; the same type is left to
  // the copy constructor.
  template <typename U>
    requires(!std::is_same_v<U, T> && (std::is_void_v<T> == std::is_void_v<U>))
  Result(const Result<U>& other) : has_(other.has_value()) {
    if (has_) {
      if constexpr (std::is_void_v<T>) {
        new (&value_) Value();
      } else {
        new (&value_) Value(*other);
      }
    } else {
      new (&error_) Error(other.error());
    }
  }

  Result(const Result& other) : has_(other.has_) {
    if (has_) {
      new (&value_) Value(other.value_);
    } else {
      new (&error_) Error(other.error_);
    }
  }
  // The source keeps its flag and a moved-from member, which its own destructor still destroys.
  Result(Result&& other) noexcept : has_(other.has_) {
    if (has_) {
      new (&value_) Value(std::move(other.value_));
    } else {
      new (&error_) Error(std::move(other.error_));
    }
  }
  Result& operator=(const Result& other) {
    if (this != &other) {
      // Copies first, so a copy that throws leaves this object untouched. Only the move follows
      // once the old member is gone.
      Result copy(other);
      Destroy();
      Construct(std::move(copy));
    }
    return *this;
  }
  Result& operator=(Result&& other) noexcept {
    // On self-assignment Destroy would end the very member that Construct then moves from.
    if (this != &other) {
      Destroy();
      Construct(std::move(other));
    }
    return *this;
  }
  ~Result() { Destroy(); }

  bool has_value() const noexcept { return has_; }
  explicit operator bool() const noexcept { return has_; }

  // The parentheses make decltype(auto) deduce a reference; a bare value_ would return a copy. For
  // void nothing is returned, but Check still throws on an error.
  decltype(auto) value() & {
    Check();
    if constexpr (!std::is_void_v<T>) return (value_);
  }
  decltype(auto) value() const& {
    Check();
    if constexpr (!std::is_void_v<T>) return (value_);
  }
  decltype(auto) value() && {
    Check();
    if constexpr (!std::is_void_v<T>) return std::move(value_);
  }

  // Does not look at the flag, so the caller must know that this holds an error.
  Error& error() & { return error_; }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

  // Unlike value(), this does not check: on an error it would refer to a member that is not alive.
  decltype(auto) operator*() & {
    if constexpr (!std::is_void_v<T>) return (value_);
  }
  decltype(auto) operator*() const& {
    if constexpr (!std::is_void_v<T>) return (value_);
  }
  decltype(auto) operator*() && {
    if constexpr (!std::is_void_v<T>) return std::move(value_);
  }
  Value* operator->() { return &value_; }
  const Value* operator->() const { return &value_; }

  // Returns by value, so the result does not refer to this object or to the fallback.
  template <typename U>
  Value value_or(U&& fallback) const& {
    return has_ ? value_ : static_cast<Value>(std::forward<U>(fallback));
  }
  template <typename U>
  Value value_or(U&& fallback) && {
    return has_ ? std::move(value_) : static_cast<Value>(std::forward<U>(fallback));
  }

  friend bool operator==(const Result& a, const Result& b) {
    if (a.has_ != b.has_) return false;
    return a.has_ ? a.value_ == b.value_ : a.error_ == b.error_;
  }
  // The flag is tested first, so an error is unequal to any plain value and the value is not read
  // while absent.
  template <typename U>
    requires(!IsResult<U>::value && !IsUnexpected<U>::value)
  friend bool operator==(const Result& a, const U& value) {
    return a.has_ && a.value_ == value;
  }
  template <typename G>
  friend bool operator==(const Result& a, const std::unexpected<G>& e) {
    return !a.has_ && a.error_ == e.error();
  }

 private:
  // The union does not destroy its members itself. Afterwards nothing is alive though has_ is
  // unchanged, so Construct must follow unless the object is ending.
  void Destroy() {
    if (has_) {
      value_.~Value();
    } else {
      error_.~Error();
    }
  }
  // Only on destroyed storage.
  void Construct(Result&& other) {
    has_ = other.has_;
    if (has_) {
      new (&value_) Value(std::move(other.value_));
    } else {
      new (&error_) Error(std::move(other.error_));
    }
  }
  void Check() const {
    if (!has_) throw std::bad_expected_access<Error>(error_);
  }

  bool has_;
  union {
    Value value_;
    Error error_;
  };
};

}  // namespace base
