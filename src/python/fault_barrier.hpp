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
template <class Result, class Body>
Result fault_barrier(Result on_failure, Body&& body) {
    try {
        return body();
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& fault) {
        raise_internal_fault(fault.what());
    } catch (...) {
        raise_internal_fault("internal fault without a message");
    }
    return on_failure;
}

}  // namespace corvane::py
