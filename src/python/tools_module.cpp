// The private module _corvane_config_tools: what the command-line tool needs
// beyond the public module, built from the same schema core.
#include <string>
#include <string_view>

#include "python/binder.hpp"
#include "python/convert.hpp"
#include "schema/manifest.hpp"

namespace corvane::py {

namespace {

constexpr const char* kPathParameter[] = {"path"};

// Binds the one required text argument, `path`.
bool bind_path(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::string_view& path) {
    PyObject* bound[1];
    if (!bind(signature, args, nargs, kwnames, bound)) return false;
    return to_text_argument(bound[0], "path", path);
}

const Signature kReaderIdsSignature{nullptr, "reader_ids", kPathParameter, 0, 1};

PyObject* reader_ids(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return fault_barrier<PyObject*>(nullptr, [&]() -> PyObject* {
        std::string_view path;
        if (!bind_path(kReaderIdsSignature, args, nargs, kwnames, path)) return nullptr;
        auto section = read_from_manifest_yaml(std::string(path));
        if (!section) {
            raise_config_error(section.error());
            return nullptr;
        }
        Ref ids = Ref::steal(PyList_New(0));
        if (!ids) return nullptr;
        for (const auto& entry : section->readers_config) {
            Ref id = Ref::steal(new_text(entry.first));
            if (!id || PyList_Append(ids.get(), id.get()) != 0) return nullptr;
        }
        return ids.release();
    });
}

const Signature kCheckUpdateSignature{nullptr, "check_update_form", kPathParameter, 0, 1};

PyObject* check_update_form(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return fault_barrier<PyObject*>(nullptr, [&]() -> PyObject* {
        std::string_view path;
        if (!bind_path(kCheckUpdateSignature, args, nargs, kwnames, path)) return nullptr;
        auto section = read_update_section(std::string(path));
        if (!section) {
            raise_config_error(section.error());
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

PyMethodDef kFunctions[] = {
    {"reader_ids", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_ids)),
     METH_FASTCALL | METH_KEYWORDS,
     "reader_ids(path)\n--\n\n"
     "The reader ids of the manifest at path, in the order of the file, decoded as\n"
     "read_corvane_readers_config decodes it; raises Exception with its texts."},
    {"check_update_form", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(check_update_form)),
     METH_FASTCALL | METH_KEYWORDS,
     "check_update_form(path)\n--\n\n"
     "Decodes the manifest at path as add_to_manifest_yaml does before it rewrites\n"
     "the file, and writes nothing. Returns None, or raises Exception with its texts."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "_corvane_config_tools",
    "Helpers of the corvane-config command-line tool; not a public interface.",
    0,
    kFunctions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace corvane::py

extern "C" PyMODINIT_FUNC PyInit__corvane_config_tools() {
    return corvane::py::fault_barrier<PyObject*>(nullptr,
                                                 [] { return PyModule_Create(&corvane::py::kModuleDef); });
}
