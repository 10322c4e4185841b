// How deep steps may nest: composite children and the steps of nested pipelines, level by level.
#pragma once

#include "native/bridge.hpp"

#include <cstddef>

namespace vorl {

// The most levels of steps a pipeline may hold; deeper nesting is refused where it is walked.
inline constexpr std::size_t kMaxStepLevels = 2000;

// The steps inside `step` that run in its pipeline's graph: a composite step's children; null for other values.
// A nested pipeline (a subgraph step's, or one standing among the steps) runs in a graph of its own: it is not
// searched.
pybind11::object child_steps(pybind11::handle step);

}  // namespace vorl
