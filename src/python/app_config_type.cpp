// The AppConfig class: registered by name, with no behaviour and no instances.
#include "python/classes.hpp"

namespace corvane::py {

namespace {

PyObject* app_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return nullptr;
}

void app_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyTypeObject* make_app_config_type() {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("The app configuration")},
        {Py_tp_new, reinterpret_cast<void*>(app_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(app_dealloc)},
        {0, nullptr},
    };
    // "builtins." is the module name Python code already sees in reprs and messages; it stays.
    PyType_Spec shape = {"builtins.AppConfig", static_cast<int>(sizeof(PyObject)), 0, Py_TPFLAGS_DEFAULT, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&shape));
}

}  // namespace

PyTypeObject* app_config_type() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) type = make_app_config_type();
    return type;
}

}  // namespace corvane::py
