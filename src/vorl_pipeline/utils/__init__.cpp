// The utilities package.
#include "native/bridge.hpp"

VP_MODULE("vorl_pipeline.utils", true) { module.doc() = "Utility modules of the pipeline package."; }
