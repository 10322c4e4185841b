// The helpers that work through pybind11's internals (its exception translators) and the thread states.
#include "native/support.hpp"

#include <pybind11/detail/exception_translation.h>

namespace vp {

namespace detail {

const py::object &fill_cached(CachedSlot &slot, py::object (*make)(void *), void *context) {
    if (slot.ready.load(std::memory_order_acquire)) {
        return slot.value();
    }
    // The thread making the value may release the GIL (an import does) and wait for it: the others wait
    // without it. The GIL is taken back in line, never by a destructor: a thread the runtime ends where
    // it takes the GIL back unwinds from there holding nothing.
    PyThreadState *state = PyEval_SaveThread();
    bool attached = false;
    try {
        std::call_once(slot.once, [&] {
            PyEval_RestoreThread(state);
            attached = true;
            new (slot.storage) py::object(make(context));
            slot.ready.store(true, std::memory_order_release);
        });
    } VP_CATCH_ALL {
        if (!attached) {
            PyEval_RestoreThread(state);
        }
        throw;
    }
    if (!attached) {
        PyEval_RestoreThread(state);
    }
    return slot.value();
}

}  // namespace detail

py::error_already_set translated_error() {
    py::detail::try_translate_exceptions();
    return py::error_already_set();
}

}  // namespace vp
