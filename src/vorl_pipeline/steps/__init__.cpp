// The steps package.
#include "native/bridge.hpp"

VP_MODULE("vorl_pipeline.steps", true) { module.doc() = "Pipeline steps."; }
