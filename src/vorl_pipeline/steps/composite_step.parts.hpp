// Private to the module vorl_pipeline.steps.composite_step: what its part (composite_step.<concern>.cpp)
// shares. composite_step.cpp builds the BaseCompositeStep class and holds its construction and graph wiring;
// the part adds how the step describes itself: its diagram and its failures' context.
#pragma once

#include "native/bridge.hpp"

namespace vorl::steps::composite {
namespace py = pybind11;

// Whether the step runs its children inside its own node (composite_step.cpp).
bool runs_children_inline(py::handle self);

void add_description_members(vp::ClassBuilder &composite);  // composite_step.description.cpp

}  // namespace vorl::steps::composite
