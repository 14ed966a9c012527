// The module corvane_config: its initialiser and the reader lookup function.
#include <atomic>
#include <cstdint>
#include <string>

#include "python/binder.hpp"
#include "python/classes.hpp"
#include "python/convert.hpp"
#include "python/fault_barrier.hpp"
#include "python/interpreter_lock.hpp"
#include "schema/manifest.hpp"

namespace corvane::py {

namespace {

constexpr const char* kLookupParameters[] = {"path", "reader_id"};
const Signature kLookupSignature{nullptr, "read_corvane_readers_config", kLookupParameters, 0, 0};

PyObject* read_corvane_readers_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return fault_barrier<PyObject*>(nullptr, [&]() -> PyObject* {
        // An argument not given takes the default text "str": an odd default,
        // but part of the published signature, so it stays.
        std::string_view path = "str";
        std::string_view reader_id = "str";
        PyObject* bound[2];
        if (!bind_with_texts(kLookupSignature, args, nargs, kwnames, bound, {&path, &reader_id})) return nullptr;

        // The views stay valid meanwhile: the caller holds the argument objects.
        auto reader = without_interpreter_lock(
            [&](const auto& wait) { return read_reader_from_manifest_yaml(std::string(path), reader_id, wait); });
        if (!reader) {
            raise_config_error(reader.error());
            return nullptr;
        }
        PyObject* result = new_reader_config(std::move(*reader));
        if (result == nullptr) {
            Ref raised = Ref::steal(PyErr_GetRaisedException());
            Ref shown = Ref::steal(PyObject_Repr(raised.get()));
            const char* text = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
            if (text == nullptr) PyErr_Clear();
            raise_internal_fault(std::string("could not make the result object: ") +
                                 (text != nullptr ? text : "unknown error"));
        }
        return result;
    });
}

PyMethodDef kLookupDef = {
    "read_corvane_readers_config",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_corvane_readers_config)),
    METH_FASTCALL | METH_KEYWORDS,
    "read_corvane_readers_config(path=\"str\", reader_id=\"str\")\n--\n\n"
    "Read the reader config for reader_id: reader_id from the manifest yaml file.\n"
    "If no such reader is found, return an error to be raised in python",
};

// The C API version the module is created for: the one of every CPython
// 3.12 and 3.13, given as a number so the module says the same on each.
constexpr int kApiVersion = 1013;

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "corvane_config", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The id of the first interpreter that imported the module; -1 until then.
std::atomic<std::int64_t> g_interpreter{-1};

// Appends `name` to the module's __all__ (made on first use), then sets it.
bool add_public(PyObject* module, const char* name, PyObject* value) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return false;
    }
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) != 0) return false;
    return PyObject_SetAttr(module, text.get(), value) == 0;
}

bool fill_module(PyObject* module) {
    PyObject* reader = reinterpret_cast<PyObject*>(reader_config_type());
    if (reader == nullptr || !add_public(module, "ReaderConfig", reader)) return false;
    PyObject* app = reinterpret_cast<PyObject*>(app_config_type());
    if (app == nullptr || !add_public(module, "AppConfig", app)) return false;
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return false;
    Ref function = Ref::steal(PyCMethod_New(&kLookupDef, module, module_name.get(), nullptr));
    if (!function) return false;
    return add_public(module, kLookupDef.ml_name, function.get());
}

PyObject* init_module() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        }
        return nullptr;
    }
    std::int64_t expected = -1;
    if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "corvane_config does not support sub-interpreters: it was first imported by another "
                        "interpreter of this process");
        return nullptr;
    }
    if (PyObject* existing = PyState_FindModule(&kModuleDef)) return Py_NewRef(existing);
    Ref module = Ref::steal(PyModule_Create2(&kModuleDef, kApiVersion));
    if (!module || !fill_module(module.get())) return nullptr;
    return module.release();
}

}  // namespace

}  // namespace corvane::py

extern "C" PyMODINIT_FUNC PyInit_corvane_config() {
    return corvane::py::fault_barrier<PyObject*>(nullptr, [] { return corvane::py::init_module(); });
}
