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

// One step of a wait (schema/file_io.hpp) made while the interpreter lock is
// released: sleeps, then takes the lock back only to run the signal handlers.
// False when a handler raised; its exception is then set.
bool wait_step_with_signals(InterpreterLockReleased& released, std::chrono::milliseconds step);

// The one way an entry point calls into the schema: runs `work(wait)`, which
// touches no Python object, with the interpreter lock released, so that other
// threads run meanwhile; `wait` is the schema's wait step, which runs the
// signal handlers. After a failure, a pending exception is a handler's.
template <class Work>
decltype(auto) without_interpreter_lock(Work&& work) {
    InterpreterLockReleased released;
    return work([&](std::chrono::milliseconds step) { return wait_step_with_signals(released, step); });
}

}  // namespace corvane::py
