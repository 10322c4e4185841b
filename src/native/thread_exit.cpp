// What a thread the runtime ends meets in the extension (see thread_exit.hpp): its deallocations, and the GIL
// it asks for again.
#include "native/thread_exit.hpp"

#include "native/support.hpp"

#include <unistd.h>

#include <atomic>

namespace {

// The thread that finalizes the runtime, noted by an atexit callback, which that thread runs just before
// the runtime begins to finalize; 0 until then.
std::atomic<unsigned long> finalizing_thread{0};

PyObject *note_finalizing_thread(PyObject *, PyObject *) {
    finalizing_thread.store(PyThread_get_thread_ident(), std::memory_order_release);
    Py_RETURN_NONE;
}

PyMethodDef note_finalizing_thread_def = {"note_finalizing_thread", note_finalizing_thread, METH_NOARGS, nullptr};

// Whether the runtime would end this thread as it takes the GIL: it finalizes, on another thread.
bool ended_when_taking_the_gil() {
    const unsigned long finalizer = finalizing_thread.load(std::memory_order_acquire);
    return finalizer != 0 && Py_IsFinalizing() && PyThread_get_thread_ident() != finalizer;
}

// Instead of being ended where the extension takes the GIL, the thread stays there until the process
// exits: ended there, it would begin a second unwinding inside a destructor of the first (pybind11's error
// holder takes the GIL to free the error), or unwind a native frame that had released the GIL.
[[noreturn]] void wait_for_the_process_to_exit() {
    for (;;) {
        pause();
    }
}

}  // namespace

// The link wraps _Py_Dealloc and the calls that take the GIL (CMakeLists.txt): what the extension's code
// calls, in its own sources, pybind11's and the C API's inline functions alike, arrives here.
extern "C" {

void __real__Py_Dealloc(PyObject *object);
void __real_PyEval_RestoreThread(PyThreadState *state);
void __real_PyEval_AcquireThread(PyThreadState *state);
PyGILState_STATE __real_PyGILState_Ensure();

// The last Py_DECREF of a reference. With no thread state it is the unwinding of a thread the runtime
// ends: freeing the object would run the interpreter's code on a thread that may no longer touch it. It is
// kept instead, its last reference given back, so that the collector of the finalizing thread takes it for
// an object still in use rather than for garbage whose count fell to zero.
void __wrap__Py_Dealloc(PyObject *object) {
    if (vp::thread_state_attached()) {
        __real__Py_Dealloc(object);
    } else {
        Py_SET_REFCNT(object, 1);
    }
}

void __wrap_PyEval_RestoreThread(PyThreadState *state) {
    if (ended_when_taking_the_gil()) {
        wait_for_the_process_to_exit();
    }
    __real_PyEval_RestoreThread(state);
}

void __wrap_PyEval_AcquireThread(PyThreadState *state) {
    if (ended_when_taking_the_gil()) {
        wait_for_the_process_to_exit();
    }
    __real_PyEval_AcquireThread(state);
}

PyGILState_STATE __wrap_PyGILState_Ensure() {
    // A thread that holds its thread state takes nothing.
    if (!vp::thread_state_attached() && ended_when_taking_the_gil()) {
        wait_for_the_process_to_exit();
    }
    return __real_PyGILState_Ensure();
}

}  // extern "C"

namespace vp {

void note_finalizing_thread_at_exit() {
    py::object note = steal_checked(PyCFunction_New(&note_finalizing_thread_def, nullptr));
    VP_IMPORT("atexit", "register")(note);
}

}  // namespace vp
