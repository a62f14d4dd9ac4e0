#include "surface/interpreter_lock.hpp"

#include "store/guarded.hpp"

namespace kel {
namespace {

// Set and cleared around every short operation. It keeps the default TLS
// model: an initial-exec variable would need room in the static TLS block,
// which a module loaded after other libraries may not find.
thread_local bool t_holds_interpreter_lock = false;
thread_local PyThreadState* t_waiting_thread = nullptr;

void release_for_wait() {
    if (t_holds_interpreter_lock) t_waiting_thread = PyEval_SaveThread();
}

void reacquire_after_wait() {
    if (PyThreadState* state = t_waiting_thread) {
        t_waiting_thread = nullptr;
        PyEval_RestoreThread(state);
    }
}

}  // namespace

void install_lock_wait_hooks() { lock_wait_hooks = {release_for_wait, reacquire_after_wait}; }

InterpreterLockHeld::InterpreterLockHeld() { t_holds_interpreter_lock = true; }
InterpreterLockHeld::~InterpreterLockHeld() { t_holds_interpreter_lock = false; }

}  // namespace kel
