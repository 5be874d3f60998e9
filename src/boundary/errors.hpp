// The one place where C++ failures become Python exceptions.
#pragma once

#include <exception>
#include <new>
#include <string>

#include "boundary/python.hpp"
#include "core/result.hpp"

namespace norq::py {

// The `InternalFailure` class (derived from BaseException), created on first use. Borrowed
// reference, or null with an exception set.
PyObject* internal_failure_type();

// Sets `InternalFailure(text)` as the pending exception.
void set_internal_failure(const char* text);

// Raises an operation's error text as ValueError.
[[noreturn]] void raise_value_error(const std::string& text);

// The value of a Result, or its error text raised as ValueError.
template <class T>
T unwrap(Result<T>&& r) {
  if (!r) raise_value_error(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Replaces a pending TypeError by TypeError("argument '<name>': <message>") caused by the
// original; any other pending exception is left as it is.
void prefix_argument_error(const char* name);

// Runs the body of an exported function. Borrows and the released lock are RAII-scoped inside
// the body, so they are undone before any handler here runs.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const PythonError&) {
  } catch (const InternalFailure& e) {
    set_internal_failure(e.what());
  } catch (const std::bad_alloc&) {
    set_internal_failure("memory allocation failed");
  } catch (const std::exception& e) {
    set_internal_failure(e.what());
  } catch (...) {
    set_internal_failure("internal failure");
  }
  return nullptr;
}

}  // namespace norq::py
