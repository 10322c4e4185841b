// Copies of state values for the modules that hand one value to several outputs.
#pragma once

#include "native/bridge.hpp"

namespace vorl::copying {
namespace py = pybind11;

// `obj` with its plain containers (lists, dictionaries, tuples, sets) copied all the way down and its
// data models and dataclasses deep-copied where they can be; every other object is handed on unchanged.
py::object copy_containers(py::handle obj);

}  // namespace vorl::copying
