/*
 * Creates the internal failure class on demand and sets or rewrites the pending Python exception,
 * so the calling thread must hold the GIL. Only raise_value_error throws; the other functions
 * return normally even when a Python call inside them fails, leaving that error pending for the
 * caller to report.
 */
#include "boundary/errors.hpp"

#include <atomic>

namespace norq::py {

namespace {
constexpr const char* kInternalFailureDoc =
    "An internal failure of norq_backend: a violated invariant, an index out of range, an array "
    "borrow conflict or an allocation failure.\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that it normally "
    "propagates through the whole stack and ends the interpreter instead of being swallowed by "
    "an `except Exception` handler.";

std::atomic<PyObject*> g_internal_failure{nullptr};
}  // namespace

PyObject* internal_failure_type() {
  if (PyObject* t = g_internal_failure.load(std::memory_order_acquire)) return t;
  PyObject* created = PyErr_NewExceptionWithDoc("norq_backend.InternalFailure",
                                                kInternalFailureDoc, PyExc_BaseException, nullptr);
  if (!created) return nullptr;
  PyObject* expected = nullptr;
  // Another thread may have won the race; keep its class. The winner lives for the process.
  if (!g_internal_failure.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
    Py_DECREF(created);
    // The failed exchange has written the winner's pointer into expected.
    return expected;
  }
  return created;
}

void set_internal_failure(const char* text) {
  PyObject* type = internal_failure_type();
  if (!type) return;  // the creation failure stays set
  PyErr_SetString(type, (text && *text) ? text : "internal failure");
}

// Bytes that are not valid UTF-8 become U+FFFD, so decoding them does not replace the intended
// ValueError with a UnicodeDecodeError.
void raise_value_error(const std::string& text) {
  // From the sized text: an error may quote input holding NUL characters.
  Ref message = check_new(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  PyErr_SetObject(PyExc_ValueError, message.get());
  throw_python_error();
}

void prefix_argument_error(const char* name) {
  // Subclasses of TypeError match too and come out as plain TypeError, with the original as the
  // cause.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* cause = fetch_exception();
  PyObject* message = PyObject_Str(cause);
  // From here on, a failing step drops the original exception and leaves its own error pending, so
  // the rethrow in Args::convert still has one to report.
  if (!message) {
    Py_DECREF(cause);
    return;
  }
  PyObject* text = PyUnicode_FromFormat("argument '%s': %U", name, message);
  Py_DECREF(message);
  if (!text) {
    Py_DECREF(cause);
    return;
  }
  PyObject* err = PyObject_CallOneArg(PyExc_TypeError, text);
  Py_DECREF(text);
  if (!err) {
    Py_DECREF(cause);
    return;
  }
  PyException_SetCause(err, cause);  // steals cause
  restore_exception(err);
}

}  // namespace norq::py
