// Conversions between Python objects and the schema's values, and the one
// path by which a configuration error becomes a Python exception.
#pragma once

#include "python/ref.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/config_error.hpp"

namespace corvane::py {

// The name of the text type in conversion messages.
inline constexpr const char* kTextTypeName = "str";

// A `str` (or subclass) as a UTF-8 view valid while the object lives. Any
// other object raises TypeError "'T' object cannot be converted to 'str'";
// a str without UTF-8 form raises the interpreter's encoding error.
bool to_text(PyObject* object, std::string_view& out);

// to_text for a named argument: an exact TypeError gets the prefix
// "argument 'name': " and keeps its cause.
bool to_text_argument(PyObject* object, const char* name, std::string_view& out);

// An int or an object with __index__, as an unsigned 64-bit value; the
// interpreter's TypeError or OverflowError otherwise.
bool to_u64(PyObject* object, std::uint64_t& out);
// to_u64 narrowed to 32 bits, with OverflowError
// "out of range integral type conversion attempted" above 4294967295.
bool to_u32(PyObject* object, std::uint32_t& out);

PyObject* new_text(std::string_view text);

// Raises Exception(text) for a configuration error, unless an exception is
// pending already (a signal handler's, raised while the schema waited).
void raise_config_error(const ConfigError& error);

}  // namespace corvane::py
