// The execution members of the Pipeline class (invoke, state operations, resume and fork), added to the
// class that vorl_pipeline.pipeline.pipeline builds.
#pragma once

#include "native/bridge.hpp"

namespace vorl::pipeline {

void add_execution_members(vp::ClassBuilder &pipeline);

}  // namespace vorl::pipeline
