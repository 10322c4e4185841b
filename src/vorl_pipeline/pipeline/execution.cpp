#include "vorl_pipeline/pipeline/execution.hpp"

namespace vorl::pipeline {

void add_execution_members(vp::ClassBuilder &) {}

}  // namespace vorl::pipeline
