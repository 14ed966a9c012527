// Waits that let other threads and signal handlers run.
#include "python/interpreter_lock.hpp"

#include <time.h>

namespace corvane::py {

bool wait_step_with_signals(InterpreterLockReleased& released, std::chrono::milliseconds step) {
    if (const auto ms = step.count(); ms > 0) {
        const timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
        // A signal cuts the sleep short, so that its handler runs at once.
        ::nanosleep(&pause, nullptr);
    }
    return released.with_lock([] { return PyErr_CheckSignals() == 0; });
}


}  // namespace corvane::py
