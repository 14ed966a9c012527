/*
 * Turns Python arguments into C++ text and unsigned integers, and C++ text and configuration
 * errors into Python objects and exceptions. A converter that fails returns false with a Python
 * exception set and leaves its out parameter untouched. Callers must hold the interpreter lock
 * throughout.
 */
#include "python/convert.hpp"


namespace corvane::py {

namespace {

void raise_cannot_convert(PyObject* object) {
    // `name` owns the buffer type_name points into, so it must live until the message is
    // formatted.
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
    const char* type_name = nullptr;
    if (name) type_name = PyUnicode_AsUTF8(name.get());
    if (type_name == nullptr) {
        PyErr_Clear();
        type_name = "<failed to extract type name>";
    }
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", type_name, kTextTypeName);
}

}  // namespace

bool to_text(PyObject* object, std::string_view& out) {
    if (!PyUnicode_Check(object)) {
        raise_cannot_convert(object);
        return false;
    }
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &length);
    if (utf8 == nullptr) return false;
    // The explicit length keeps text after an embedded NUL.
    out = std::string_view(utf8, static_cast<std::size_t>(length));
    return true;
}

bool to_text_argument(PyObject* object, const char* name, std::string_view& out) {
    if (to_text(object, out)) return true;
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    // An exact match: subclasses of TypeError and encoding errors are put back unchanged.
    if (Py_TYPE(raised.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        PyErr_SetRaisedException(raised.release());
        return false;
    }
    Ref text = Ref::steal(PyObject_Str(raised.get()));
    if (!text) return false;
    Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!message) return false;
    Ref replacement = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!replacement) return false;
    // SetCause steals the reference it is given.
    PyException_SetCause(replacement.get(), PyException_GetCause(raised.get()));
    PyErr_SetRaisedException(replacement.release());
    return false;
}

bool to_u64(PyObject* object, std::uint64_t& out) {
    // Declared out here so that the converted int outlives the block that makes it.
    Ref index;
    if (!PyLong_Check(object)) {
        index = Ref::steal(PyNumber_Index(object));
        if (!index) return false;
        object = index.get();
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(object);
    // 18446744073709551615 converts to the same value as the error marker, so only a pending
    // exception tells failure apart.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = value;
    return true;
}

bool to_u32(PyObject* object, std::uint32_t& out) {
    std::uint64_t wide = 0;
    if (!to_u64(object, wide)) return false;
    // 4294967295 passes; 4294967296 would wrap to 0 in the cast below.
    if (wide > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<std::uint32_t>(wide);
    return true;
}

PyObject* new_text(std::string_view text) {
    // Malformed bytes become U+FFFD instead of raising a decoding error.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

void raise_config_error(const ConfigError& error) {
    // A signal handler that raised while the schema waited ended the call:
    // its exception is the one to see.
    if (PyErr_Occurred()) return;
    const std::string text = error.text();
    Ref message = Ref::steal(new_text(text));
    // If the message could not be made, the error from that attempt stays set.
    if (message) PyErr_SetObject(PyExc_Exception, message.get());
}

}  // namespace corvane::py
