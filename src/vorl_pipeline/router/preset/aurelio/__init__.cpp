// Package of the Aurelio router presets.
#include "native/bridge.hpp"

VP_MODULE("vorl_pipeline.router.preset.aurelio", true) {
    module.doc() = "A module for Aurelio-based router presets.";
}
