// The semantic preset data: the image route table and the packaged multimodal route file.
#include "native/bridge.hpp"

VP_MODULE("vorl_pipeline.router.preset.semantic", true) {}
