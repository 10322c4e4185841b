// Package of the DM router's backend adapter.
#include "native/bridge.hpp"

// Importing the package loads the adapter's module and re-exports its class, so callers can take
// it from here.
VP_MODULE("vorl_pipeline.router.backend.native.dm_router", true) {
    module.doc() = "Native DM router backend implementations.";
    module.attr("DMRouterAdapter") = vp::Module::import(
        "vorl_pipeline.router.backend.native.dm_router.dm_router_adapter").attr("DMRouterAdapter");
    vp::set_all(module, {"DMRouterAdapter"});
}
