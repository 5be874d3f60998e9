// NumPy's own import of its C API, run into storage private to the calling thread.
#pragma once

namespace norq::py::detail {

// Imports the running NumPy's "_ARRAY_API" table with NumPy's checks (ABI, feature version,
// endianness) and returns it with NumPy's runtime feature version; false with a Python error set
// when NumPy cannot be imported or does not fit. Calls into Python; safe from any thread at once.
bool import_numpy_api(void**& table, int& runtime_version);

}  // namespace norq::py::detail
