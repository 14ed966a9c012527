// Letting go of the interpreter lock while the schema works, and the waits
// that run signal handlers meanwhile.
#pragma once

#include <Python.h>

#include <chrono>
#include <utility>

namespace corvane::py {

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

}  // namespace corvane::py
