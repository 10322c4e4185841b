// The one instance of each positional call of instances.hpp.
#include "native/instances.hpp"

namespace pybind11 {
#define VP_DEFINE_CALL_(...) template VP_PYBIND11_CALL_(__VA_ARGS__);
VP_PYBIND11_POSITIONAL_CALLS(VP_DEFINE_CALL_)
}  // namespace pybind11
