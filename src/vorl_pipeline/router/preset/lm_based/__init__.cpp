// Package of the language-model router presets.
#include "native/bridge.hpp"

VP_MODULE("vorl_pipeline.router.preset.lm_based", true) {
    module.doc() = "A module for LM-based router presets.";
}
