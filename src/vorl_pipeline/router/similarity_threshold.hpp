// The test every similarity threshold of the routers passes: a real number from 0 to 1.
#pragma once

#include "native/bridge.hpp"

namespace vorl::router {
namespace py = pybind11;

// True for a real number (an int, a float or another numbers.Real, never a bool) in [0, 1]; NaN,
// infinities, booleans, texts and None fail.
inline bool is_unit_threshold(py::handle value) {
    if (PyBool_Check(value.ptr()) || !vp::isinstance(value, VP_IMPORT("numbers", "Real"))) {
        return false;
    }
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();  // an integer too large for a float lies beyond 1
        return false;
    }
    return number >= 0.0 && number <= 1.0;  // NaN fails both comparisons
}

}  // namespace vorl::router
