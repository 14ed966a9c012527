// The boundary of every entry point: no C++ exception reaches the
// interpreter, and a broken invariant becomes the internal-fault exception.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <exception>
#include <new>
#include <string>

namespace corvane::py {

// Raises the internal-fault exception (a BaseException) with `message`.
void raise_internal_fault(const std::string& message) noexcept;

// Runs an entry point's body so that no C++ exception reaches the
// interpreter. A forced unwind that ends the thread is no fault: it passes.
//
// With libc++ (the runtime of the wheels), catch (...) would catch a forced
// unwind as well, and libc++abi cannot rethrow one: it ends the process.
// There the barrier catches what the code throws, standard exceptions, and
// the unwind passes by every handler.
template <class Result, class Body>
Result fault_barrier(Result on_failure, Body&& body) {
    try {
        return body();
#ifndef _LIBCPP_VERSION
    } catch (const abi::__forced_unwind&) {
        throw;
#endif
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& fault) {
        raise_internal_fault(fault.what());
#ifndef _LIBCPP_VERSION
    } catch (...) {
        raise_internal_fault("internal fault without a message");
#endif
    }
    return on_failure;
}

}  // namespace corvane::py
