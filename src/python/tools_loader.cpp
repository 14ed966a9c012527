// The extension file of corvane_config_tools._tools: it imports corvane_config and
// takes the module from corvane_config's library, which holds the only copy
// of the schema core in the process.
#include <Python.h>
#include <dlfcn.h>

namespace {

using MakeModule = PyObject* (*)();

PyObject* import_error(const char* what) {
    PyErr_Format(PyExc_ImportError, "corvane_config_tools._tools: %s", what);
    return nullptr;
}

PyObject* tools_module() {
    PyObject* module = PyImport_ImportModule("corvane_config");
    if (module == nullptr) return nullptr;
    PyObject* file = PyModule_GetFilenameObject(module);
    Py_DECREF(module);
    if (file == nullptr) return nullptr;
    PyObject* encoded = PyUnicode_EncodeFSDefault(file);
    Py_DECREF(file);
    if (encoded == nullptr) return nullptr;
    // The library is loaded already; this only finds it.
    void* library = ::dlopen(PyBytes_AS_STRING(encoded), RTLD_NOW | RTLD_NOLOAD);
    Py_DECREF(encoded);
    if (library == nullptr) return import_error("corvane_config's library is not loaded");
    auto make = reinterpret_cast<MakeModule>(::dlsym(library, "corvane_config_tools_module"));
    ::dlclose(library);  // the interpreter keeps it loaded
    if (make == nullptr) return import_error("corvane_config's library does not make this module");
    return make();
}

}  // namespace

extern "C" PyMODINIT_FUNC PyInit__tools() { return tools_module(); }
