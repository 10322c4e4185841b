// The dictionary views of states and runtime contexts, and dotted-path lookups in them, for the modules
// that resolve step inputs.
#pragma once

#include "native/bridge.hpp"

namespace vorl::input_map {
namespace py = pybind11;

// The dictionary view of a state: a Pydantic model's fields as a new dictionary, any other state itself.
py::object shallow_dump(py::handle state);

// The dictionary view of a runtime context: a new empty dictionary when it is false as a value (None too).
py::object context_dump(py::handle context);

// The value at a dotted path inside mappings and objects; a null object when there is none.
py::object find_dotted_path(py::handle obj, py::handle path);

}  // namespace vorl::input_map
