// Package of the LM router's backend adapter.
#include "native/bridge.hpp"

// Importing the package loads the adapter's module and offers its class under the package's own,
// shorter path.
VP_MODULE("vorl_pipeline.router.backend.native.lm_router", true) {
    module.doc() = "Native LM router backend implementations.";
    module.attr("LMRouterAdapter") =
        vp::Module::import("vorl_pipeline.router.backend.native.lm_router.lm_router_adapter").attr("LMRouterAdapter");
    vp::set_all(module, {"LMRouterAdapter"});
}
