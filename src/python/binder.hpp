// Binding the arguments of a fast-call entry point to its named parameters,
// with the interpreter's own wording for every argument error.
#pragma once

#include "python/ref.hpp"

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace corvane::py {

struct KeywordOnly {
    const char* name;
    bool required;
};

struct Signature {
    const char* class_name;  // nullptr for a module function
    const char* name;
    std::span<const char* const> parameters;  // positional parameters, in order
    std::size_t positional_only = 0;
    std::size_t required = 0;  // how many leading positional parameters are required
    std::span<const KeywordOnly> keyword_only = {};

    // "Class.name()" or "name()".
    std::string full_name() const;
};

// Places the arguments: `out` gets one borrowed reference per positional
// parameter and then per keyword-only parameter, null where none was given.
// Returns false with TypeError set.
bool bind(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// bind() for a signature whose leading parameters are texts, such as `path`
// and `reader_id`: each one given becomes a UTF-8 view in `texts`, in order,
// valid while the caller holds the argument; one not given keeps the view's
// value, its default. A text's error names its parameter. Returns false with
// the exception set.
bool bind_with_texts(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out, std::initializer_list<std::string_view*> texts);

// "takes N positional arguments but M were given" for a call with too many.
void raise_too_many_positional(const std::string& full_name, std::size_t required, std::size_t count,
                               std::size_t given);

}  // namespace corvane::py
