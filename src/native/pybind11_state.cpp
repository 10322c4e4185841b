// The helpers that work through pybind11's internals (its thread states and exception translators).
#include "native/support.hpp"

#include <pybind11/detail/exception_translation.h>
#include <pybind11/gil.h>

namespace vp {

namespace detail {

const py::object &fill_cached(CachedSlot &slot, py::object (*make)(void *), void *context) {
    if (!slot.ready.load(std::memory_order_acquire)) {
        // The thread making the value may release the GIL (an import does) and wait for it.
        py::gil_scoped_release release;
        std::call_once(slot.once, [&] {
            py::gil_scoped_acquire gil;
            new (slot.storage) py::object(make(context));
            slot.ready.store(true, std::memory_order_release);
        });
    }
    return slot.value();
}

}  // namespace detail

py::error_already_set translated_error() {
    py::detail::try_translate_exceptions();
    return py::error_already_set();
}

}  // namespace vp
