// The one instance of each pybind11 template that instances.hpp declares.
#include "native/instances.hpp"

namespace pybind11 {
#define VP_DEFINE_CALL_(...) template VP_PYBIND11_CALL_(__VA_ARGS__);
#define VP_DEFINE_OTHER_(...) template __VA_ARGS__;
VP_PYBIND11_INSTANCES(VP_DEFINE_CALL_, VP_DEFINE_OTHER_)
}  // namespace pybind11
