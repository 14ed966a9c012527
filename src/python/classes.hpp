// The two classes the module gives Python.
#pragma once

#include "python/ref.hpp"

#include "schema/records.hpp"

namespace corvane::py {

// The class objects, made on first use and kept for the life of the process.
// Null with an exception set when a class cannot be made.
PyTypeObject* reader_config_type();
PyTypeObject* app_config_type();

// A new ReaderConfig instance that owns `record`; null with the interpreter's
// error set when it cannot be allocated.
PyObject* new_reader_config(ReaderConfig&& record);

}  // namespace corvane::py
