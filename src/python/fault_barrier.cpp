// The internal-fault exception, raised at the boundary of every entry point.
#include "python/fault_barrier.hpp"

#include <cstdio>
#include <cstdlib>

#include "python/convert.hpp"

namespace corvane::py {

namespace {

PyObject* internal_fault_type() {
    // Made once and shared by the whole process.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "corvane_config.InternalFault",
        "An internal fault of corvane_config: a broken invariant caught at the module's boundary, "
        "never a problem of the configuration.",
        PyExc_BaseException, nullptr);
    return type;
}

}  // namespace

void raise_internal_fault(const std::string& message) noexcept {
    try {
        PyObject* type = internal_fault_type();
        if (type == nullptr) return;  // the interpreter's error stands
        Ref text = Ref::steal(new_text(message));
        if (text) PyErr_SetObject(type, text.get());
    } catch (...) {
        std::fputs("corvane_config: fault while reporting an internal fault; aborting\n", stderr);
        std::abort();
    }
}

}  // namespace corvane::py
