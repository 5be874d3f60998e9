// Error handling shared by every kernel: a result-or-error-text for expected failures and one
// exception type for broken invariants. No Python here.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace norq {

// An operation's result, or the error text the boundary raises as ValueError.
template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

inline std::unexpected<std::string> error(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

// A broken invariant: an index out of range, an assertion, a borrow conflict. The boundary turns
// it into the Python `InternalFailure`; it never aborts the process.
class InternalFailure : public std::exception {
 public:
  explicit InternalFailure(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

[[noreturn]] inline void fail(std::string text) { throw InternalFailure(std::move(text)); }

inline void check(bool cond, const char* text) {
  if (!cond) [[unlikely]]
    fail(text);
}

namespace detail {
inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s); }
inline void append(std::string& out, const std::string& s) { out.append(s); }
template <class T>
  requires std::is_integral_v<T>
inline void append(std::string& out, T v) {
  out.append(std::to_string(v));
}
}  // namespace detail

// Builds a message from text pieces and integers (GCC 12 has no std::format).
template <class... A>
std::string str(const A&... parts) {
  std::string out;
  (detail::append(out, parts), ...);
  return out;
}

}  // namespace norq

// Propagates the error of a Result-returning call: `NORQ_TRY(x, op());` declares x.
#define NORQ_TRY(var, expr)                                  \
  auto var##_result_ = (expr);                               \
  if (!var##_result_) return ::norq::error(std::move(var##_result_.error())); \
  auto var = std::move(*var##_result_)

// Same for a Status-returning call.
#define NORQ_CHECK(expr)                                           \
  do {                                                             \
    auto norq_status_ = (expr);                                    \
    if (!norq_status_) return ::norq::error(std::move(norq_status_.error())); \
  } while (0)
