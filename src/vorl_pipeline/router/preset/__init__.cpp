// Package of the router presets; every preset module is imported by its full dotted path.
#include "native/bridge.hpp"

VP_MODULE("vorl_pipeline.router.preset", true) {
    module.doc() = "A module containing preset configurations for routing.";
}
