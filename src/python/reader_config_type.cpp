// The ReaderConfig class: a read-only view of one reader record, its keyword
// constructor and its three methods.
#include <cstddef>
#include <new>
#include <string_view>

#include "python/binder.hpp"
#include "python/classes.hpp"
#include "python/convert.hpp"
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

// ---- attributes ---------------------------------------------------------

PyObject* get_field(PyObject* self, void* closure) {
    return fault_barrier<PyObject*>(nullptr, [&]() -> PyObject* {
        const ReaderConfig& record = record_of(self);
        const auto& field = kReaderFields[reinterpret_cast<std::size_t>(closure)];
        return std::visit(Overloaded{
                              [&](std::string ReaderConfig::*m) { return new_text(record.*m); },
                              [&](std::optional<std::string> ReaderConfig::*m) {
                                  return record.*m ? new_text(*(record.*m)) : Py_NewRef(Py_None);
                              },
                              [&](auto m) {
                                  return record.*m ? PyLong_FromUnsignedLongLong(*(record.*m)) : Py_NewRef(Py_None);
                              },
                          },
                          field.member);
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

// The fields a keyword may set, and whether None leaves the field unset.
struct Keyword {
    std::string_view name;
    bool none_unsets;
};
constexpr Keyword kKeywords[] = {
    {"model_name", false},        {"device", false},          {"consumer_group", false},
    {"log_level", false},         {"cuda_visible_devices", true}, {"max_batch_size", true},
    {"tensor_parallel", true},    {"max_sequence_length", true},
};

const ReaderField* field_named(std::string_view name) {
    for (const auto& field : kReaderFields) {
        if (field.name == name) return &field;
    }
    return nullptr;
}

// Converts `value` into the keyword's field of `record`.
bool set_keyword(ReaderConfig& record, const Keyword& keyword, PyObject* value) {
    const ReaderField* field = field_named(keyword.name);
    if (keyword.none_unsets && value == Py_None) {
        std::visit(Overloaded{
                       [&](std::string ReaderConfig::*) {},
                       [&](auto m) { (record.*m).reset(); },
                   },
                   field->member);
        return true;
    }
    return std::visit(Overloaded{
                          [&](std::string ReaderConfig::*m) {
                              std::string_view text;
                              if (!to_text(value, text)) return false;
                              (record.*m).assign(text);
                              return true;
                          },
                          [&](std::optional<std::string> ReaderConfig::*m) {
                              std::string_view text;
                              if (!to_text(value, text)) return false;
                              (record.*m).emplace(text);
                              return true;
                          },
                          [&](std::optional<std::uint64_t> ReaderConfig::*m) {
                              std::uint64_t number = 0;
                              if (!to_u64(value, number)) return false;
                              record.*m = number;
                              return true;
                          },
                          [&](std::optional<std::uint32_t> ReaderConfig::*m) {
                              std::uint32_t number = 0;
                              if (!to_u32(value, number)) return false;
                              record.*m = number;
                              return true;
                          },
                      },
                      field->member);
}

const Keyword* keyword_named(PyObject* key) {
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
    for (const auto& keyword : kKeywords) {
        if (keyword.name == name) return &keyword;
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
            const Keyword* keyword = keyword_named(key);
            if (keyword == nullptr) continue;
            if (!set_keyword(record, *keyword, value)) return nullptr;
        }
        if (record.model_name.empty()) {
            PyErr_SetString(PyExc_TypeError, "model_name cannot be empty");
            return nullptr;
        }
        if (record.device != "cpu" && record.device != "cuda") {
            PyErr_SetString(PyExc_TypeError, "device must be either 'cpu' or 'cuda'");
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
        const Value tree = to_value_tree(record_of(self));
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return nullptr;
        for (const auto& [key, value] : std::get<Value::Map>(tree.data)) {
            // The device list is never exported.
            if (key == "cuda_visible_devices") continue;
            Ref item;
            if (const auto* number = std::get_if<std::uint64_t>(&value.data)) {
                item = Ref::steal(PyLong_FromUnsignedLongLong(*number));
            } else if (const auto* text = std::get_if<std::string>(&value.data)) {
                item = Ref::steal(new_text(*text));
            } else {
                continue;  // an unset field has no entry
            }
            if (!item) return nullptr;
            Ref name = Ref::steal(new_text(key));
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
        PyObject* bound[2];
        if (!bind(kAddSignature, args, nargs, kwnames, bound)) return nullptr;
        std::string_view path;
        std::string_view reader_id;
        if (!to_text_argument(bound[0], "path", path) || !to_text_argument(bound[1], "reader_id", reader_id)) {
            return nullptr;
        }
        auto result = add_to_manifest_yaml(record_of(self), std::string(path), reader_id, wait_step_with_signals);
        if (!result) {
            // A signal handler that raised during the lock wait has set its exception.
            if (!PyErr_Occurred()) raise_config_error(result.error());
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
