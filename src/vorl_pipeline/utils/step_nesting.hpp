// How deep steps may nest: composite children and the steps of nested pipelines, level by level.
#pragma once

#include <cstddef>

namespace vorl {

// The most levels of steps a pipeline may hold; deeper nesting is refused where it is walked.
inline constexpr std::size_t kMaxStepLevels = 2000;

}  // namespace vorl
