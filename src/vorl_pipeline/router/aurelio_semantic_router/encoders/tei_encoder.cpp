// The old import path of TEIEncoder.
#include "vorl_pipeline/router/aurelio_semantic_router/reexport.hpp"

VP_MODULE("vorl_pipeline.router.aurelio_semantic_router.encoders.tei_encoder", false) {
    vorl::legacy::reexport(module, "vorl_pipeline.router.backend.aurelio.encoders.tei_encoder", {"TEIEncoder"});
}
