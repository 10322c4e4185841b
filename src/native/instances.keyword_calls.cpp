// The one instance of each keyword call and other specialization of instances.hpp.
#include "native/instances.hpp"

namespace pybind11 {
#define VP_DEFINE_CALL_(...) template VP_PYBIND11_CALL_(__VA_ARGS__);
#define VP_DEFINE_OTHER_(...) template __VA_ARGS__;
VP_PYBIND11_KEYWORD_CALLS_AND_OTHERS(VP_DEFINE_CALL_, VP_DEFINE_OTHER_)
}  // namespace pybind11
