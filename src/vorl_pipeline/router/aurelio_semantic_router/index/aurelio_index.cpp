// The old import path of BaseAurelioIndex.
#include "vorl_pipeline/router/aurelio_semantic_router/reexport.hpp"

VP_MODULE("vorl_pipeline.router.aurelio_semantic_router.index.aurelio_index", false) {
    vorl::legacy::reexport(module, "vorl_pipeline.router.backend.aurelio.index.aurelio_index", {"BaseAurelioIndex"});
}
