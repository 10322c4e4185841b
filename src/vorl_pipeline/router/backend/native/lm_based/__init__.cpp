// Package of the deprecated LM-based router's backend adapter.
#include "native/bridge.hpp"

VP_MODULE("vorl_pipeline.router.backend.native.lm_based", true) {
    module.doc() = "Native LM-based backend implementations.";
    module.attr("NativeLMBasedAdapter") = vp::Module::import(
        "vorl_pipeline.router.backend.native.lm_based.lm_based_adapter").attr("NativeLMBasedAdapter");
    vp::set_all(module, {"NativeLMBasedAdapter"});
}
