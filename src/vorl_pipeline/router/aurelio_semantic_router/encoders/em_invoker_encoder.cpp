// The old import path of EMInvokerEncoder.
#include "vorl_pipeline/router/aurelio_semantic_router/reexport.hpp"

VP_MODULE("vorl_pipeline.router.aurelio_semantic_router.encoders.em_invoker_encoder", false) {
    vorl::legacy::reexport(module, "vorl_pipeline.router.backend.aurelio.encoders.em_invoker_encoder",
                           {"EMInvokerEncoder"},
                           "Importing from vorl_pipeline.router.aurelio_semantic_router.encoders.em_invoker_encoder is "
                           "deprecated and will be removed in v0.6. Use "
                           "vorl_pipeline.router.backend.aurelio.encoders.em_invoker_encoder instead.");
}
