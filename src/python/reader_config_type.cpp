// The ReaderConfig class: a read-only view of one reader record, its keyword
// constructor and its three methods.
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "python/binder.hpp"
#include "python/classes.hpp"
#include "python/convert.hpp"
#include "python/fault_barrier.hpp"
#include "python/interpreter_lock.hpp"
#include "schema/manifest.hpp"
#include "schema/validate.hpp"

namespace corvane::py {

namespace {

struct ReaderConfigObject {
    PyObject_HEAD
    ReaderConfig record;
    PyObject* dict;
};

const ReaderConfig& record_of(PyObject* self) { return reinterpret_cast<ReaderConfigObject*>(self)->record; }

// ---- field values ---------------------------------------------------------

// A field's value as a new Python object: str or int, None when unset.
PyObject* to_python(const std::string& value) { return new_text(value); }
PyObject* to_python(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
template <class T>
PyObject* to_python(const std::optional<T>& value) {
    return value ? to_python(*value) : Py_NewRef(Py_None);
}

template <class T>
bool is_set(const std::optional<T>& value) {
    return value.has_value();
}
bool is_set(const std::string&) { return true; }

// A keyword's value converted into a field; false with the conversion's error set.
bool from_python(PyObject* value, std::string& out) {
    std::string_view text;
    if (!to_text(value, text)) return false;
    out.assign(text);
    return true;
}
bool from_python(PyObject* value, std::uint64_t& out) { return to_u64(value, out); }
bool from_python(PyObject* value, std::uint32_t& out) { return to_u32(value, out); }
template <class T>
bool from_python(PyObject* value, std::optional<T>& out) {
    T converted{};
    if (!from_python(value, converted)) return false;
    out = std::move(converted);
    return true;
}

template <class T>
void unset(std::optional<T>& field) {
    field.reset();
}
void unset(std::string&) {}  // never called: a text that is always set takes no None

// ---- attributes ---------------------------------------------------------

PyObject* get_field(PyObject* self, void* closure) {
    return fault_barrier<PyObject*>(nullptr, [&]() -> PyObject* {
        const ReaderConfig& record = record_of(self);
        const ReaderField& field = kReaderFields[reinterpret_cast<std::size_t>(closure)];
        return std::visit([&](auto m) { return to_python(record.*m); }, field.member);
    });
}

PyGetSetDef* getset_table() {
    // One descriptor per field, then __dict__.
    static PyGetSetDef table[kReaderFieldCount + 2] = {};
    for (std::size_t i = 0; i < kReaderFieldCount; ++i) {
        // The names are literals, so their views end in NUL.
        table[i] = {kReaderFields[i].name.data(), get_field, nullptr, nullptr, reinterpret_cast<void*>(i)};
    }
    table[kReaderFieldCount] = {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr};
    return table;
}

// ---- the keyword constructor ---------------------------------------------

// Converts `value` into the keyword's field of `record`.
bool set_keyword(ReaderConfig& record, const ReaderField& field, PyObject* value) {
    return std::visit(
        [&](auto m) {
            if (field.none_unsets && value == Py_None) {
                unset(record.*m);
                return true;
            }
            return from_python(value, record.*m);
        },
        field.member);
}

// The field that the keyword `key` sets, or null for any other key.
const ReaderField* keyword_field(PyObject* key) {
    Ref text = Ref::steal(PyObject_Str(key));
    if (!text) {
        PyErr_Clear();
        return nullptr;
    }
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &length);
    if (utf8 == nullptr) {
        PyErr_Clear();  // a key without UTF-8 form names no field
        return nullptr;
    }
    const std::string_view name(utf8, static_cast<std::size_t>(length));
    for (const auto& field : kReaderFields) {
        if (field.keyword && field.name == name) return &field;
    }
    return nullptr;
}

PyObject* make_instance(PyTypeObject* type, ReaderConfig&& record) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    auto* object = reinterpret_cast<ReaderConfigObject*>(self);
    new (&object->record) ReaderConfig(std::move(record));
    object->dict = nullptr;
    return self;
}

PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return fault_barrier<PyObject*>(nullptr, [&]() -> PyObject* {
        const Py_ssize_t given = PyTuple_GET_SIZE(args);
        if (given > 0) {
            raise_too_many_positional("ReaderConfig.__new__()", 0, 0, static_cast<std::size_t>(given));
            return nullptr;
        }
        ReaderConfig record;
        if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) return make_instance(type, std::move(record));

        // Walk a private copy: a value's __index__ could change the caller's dict.
        Ref keywords = Ref::steal(PyDict_Copy(kwargs));
        if (!keywords) return nullptr;
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(keywords.get(), &position, &key, &value)) {
            const ReaderField* field = keyword_field(key);
            if (field == nullptr) continue;
            if (!set_keyword(record, *field, value)) return nullptr;
        }
        if (const auto refused = check_constructed(record)) {
            PyErr_SetString(PyExc_TypeError, std::string(*refused).c_str());
            return nullptr;
        }
        return make_instance(type, std::move(record));
    });
}

void reader_dealloc(PyObject* self) {
    auto* object = reinterpret_cast<ReaderConfigObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    object->record.~ReaderConfig();
    Py_CLEAR(object->dict);
    type->tp_free(self);
    Py_DECREF(type);
}

// ---- methods ----------------------------------------------------------------

PyObject* dict_without_optionals(PyObject* self, PyObject*) {
    return fault_barrier<PyObject*>(nullptr, [&]() -> PyObject* {
        const ReaderConfig& record = record_of(self);
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return nullptr;
        for (const auto& field : kReaderFields) {
            if (!field.exported) continue;
            Ref item;
            const bool set = std::visit(
                [&](auto m) {
                    if (!is_set(record.*m)) return false;  // an unset field has no entry
                    item = Ref::steal(to_python(record.*m));
                    return true;
                },
                field.member);
            if (!set) continue;
            if (!item) return nullptr;
            Ref name = Ref::steal(new_text(field.name));
            if (!name || PyDict_SetItem(dict.get(), name.get(), item.get()) != 0) return nullptr;
        }
        return dict.release();
    });
}

PyObject* validate_method(PyObject* self, PyObject*) {
    return fault_barrier<PyObject*>(nullptr, [&]() -> PyObject* {
        auto result = validate(record_of(self));
        if (!result) {
            raise_config_error(result.error());
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

constexpr const char* kAddParameters[] = {"path", "reader_id"};
const Signature kAddSignature{"ReaderConfig", "add_to_manifest_yaml", kAddParameters, 0, 2};

PyObject* add_to_manifest_yaml_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return fault_barrier<PyObject*>(nullptr, [&]() -> PyObject* {
        std::string_view path;
        std::string_view reader_id;
        PyObject* bound[2];
        if (!bind_with_texts(kAddSignature, args, nargs, kwnames, bound, {&path, &reader_id})) return nullptr;
        // The record never changes and the caller holds `self` and the
        // arguments, so all of it can be read without the interpreter lock.
        const ReaderConfig& record = record_of(self);
        auto result = without_interpreter_lock(
            [&](const auto& wait) { return add_to_manifest_yaml(record, std::string(path), reader_id, wait); });
        if (!result) {
            raise_config_error(result.error());
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

PyMethodDef kMethods[] = {
    {"dict_without_optionals", dict_without_optionals, METH_NOARGS, "dict_without_optionals($self)\n--\n\n"},
    {"validate", validate_method, METH_NOARGS, "validate($self)\n--\n\n"},
    {"add_to_manifest_yaml", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(add_to_manifest_yaml_method)),
     METH_FASTCALL | METH_KEYWORDS, "add_to_manifest_yaml($self, path, reader_id)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef kMembers[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(ReaderConfigObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* make_reader_config_type() {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("ReaderConfig(**kwargs)\n--\n\n")},
        {Py_tp_new, reinterpret_cast<void*>(reader_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
        {Py_tp_methods, kMethods},
        {Py_tp_getset, getset_table()},
        {Py_tp_members, kMembers},
        {0, nullptr},
    };
    // "builtins." is the module name Python code already sees in reprs and messages; it stays.
    PyType_Spec shape = {"builtins.ReaderConfig", static_cast<int>(sizeof(ReaderConfigObject)), 0,
                        Py_TPFLAGS_DEFAULT, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&shape));
}

}  // namespace

PyTypeObject* reader_config_type() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) type = make_reader_config_type();
    return type;
}

PyObject* new_reader_config(ReaderConfig&& record) {
    PyTypeObject* type = reader_config_type();
    if (type == nullptr) return nullptr;
    return make_instance(type, std::move(record));
}

}  // namespace corvane::py
