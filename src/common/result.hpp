#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orrery {

// The error side of a Result: a display text, as a rule "step: cause".
struct Failure {
  std::string message;
};

inline Failure fail(std::string message) {
  return Failure{std::move(message)};
}

// A value or an error text. Exceptions stay inside modules; their boundaries return this.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_data(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : m_data(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const noexcept { return m_data.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(m_data); }
  const T& value() const& { return std::get<0>(m_data); }
  T&& value() && { return std::get<0>(std::move(m_data)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(m_data).message; }

 private:
  std::variant<T, Failure> m_data;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : m_failure(std::move(failure)), m_ok(false) {}

  bool ok() const noexcept { return m_ok; }
  explicit operator bool() const noexcept { return m_ok; }
  const std::string& error() const { return m_failure.message; }

 private:
  Failure m_failure;
  bool m_ok = true;
};

}  // namespace orrery
