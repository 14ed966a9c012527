// Conversions between Python objects and the schema's values, and the one
// path by which failures become Python exceptions.
#pragma once

#include "python/ref.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "errors/config_error.hpp"

namespace corvane::py {

// The name of the text type in conversion messages.
inline constexpr const char* kTextTypeName = "str";

// A `str` (or subclass) as a UTF-8 view valid while the object lives. Any
// other object raises TypeError "'T' object cannot be converted to 'str'";
// a str without UTF-8 form raises the interpreter's encoding error.
bool to_text(PyObject* object, std::string_view& out);

// to_text for a named argument: an exact TypeError gets the prefix
// "argument 'name': " and keeps its cause.
bool to_text_argument(PyObject* object, const char* name, std::string_view& out);

// An int or an object with __index__, as an unsigned 64-bit value; the
// interpreter's TypeError or OverflowError otherwise.
bool to_u64(PyObject* object, std::uint64_t& out);
// to_u64 narrowed to 32 bits, with OverflowError
// "out of range integral type conversion attempted" above 4294967295.
bool to_u32(PyObject* object, std::uint32_t& out);

PyObject* new_text(std::string_view text);

// Raises Exception(text) for a configuration error.
void raise_config_error(const ConfigError& error);

// Raises the internal-fault exception (a BaseException) with `message`.
void raise_internal_fault(const std::string& message) noexcept;

// The interpreter lock, let go for as long as this object lives so that other
// threads run meanwhile, and taken back however its scope ends. Code in that
// scope touches no Python object, except within with_lock.
//
// Taking the lock back can end the thread: a daemon thread that does so while
// the interpreter finalizes is ended by a forced unwind (pthread_exit). That
// unwind must pass through untouched, so the destructor may throw, and it
// does not take the lock again once with_lock has it.
class InterpreterLockReleased {
public:
    InterpreterLockReleased() : state_(PyEval_SaveThread()) {}
    InterpreterLockReleased(const InterpreterLockReleased&) = delete;
    InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;
    ~InterpreterLockReleased() noexcept(false) {
        if (state_ != nullptr) PyEval_RestoreThread(state_);
    }

    // Runs `work` with the lock taken back for the while.
    template <class Work>
    decltype(auto) with_lock(Work&& work) {
        PyThreadState* const state = std::exchange(state_, nullptr);
        PyEval_RestoreThread(state);
        struct Release {
            PyThreadState*& state;
            ~Release() { state = PyEval_SaveThread(); }
        } release{state_};
        return work();
    }

private:
    PyThreadState* state_;  // null while the lock is held
};

// One step of a wait (schema/file_io.hpp): sleeps with the interpreter lock
// released, so that other threads run, then runs the signal handlers.
// False when a handler raised; its exception is then set.
bool wait_step_with_signals(std::chrono::milliseconds step);
// The same step for a wait made while the interpreter lock is released
// already: the lock is taken back only to run the handlers.
bool wait_step_with_signals_released(InterpreterLockReleased& released, std::chrono::milliseconds step);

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
