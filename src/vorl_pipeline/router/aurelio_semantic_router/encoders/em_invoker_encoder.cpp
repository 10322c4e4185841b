// The old import path of EMInvokerEncoder.
#include "vorl_pipeline/router/aurelio_semantic_router/reexport.hpp"

// Defines no class itself: the shared helper takes EMInvokerEncoder from the backend module named
// in the call.
VP_MODULE("vorl_pipeline.router.aurelio_semantic_router.encoders.em_invoker_encoder", false) {
    vorl::legacy::reexport(module, "vorl_pipeline.router.backend.aurelio.encoders.em_invoker_encoder",
                           {"EMInvokerEncoder"});
}
