// The legacy index package: the Azure index through its deprecated re-export module, the vector-store
// index from its own module, each imported when its name is first asked for.
#include "native/bridge.hpp"

VP_MODULE("vorl_pipeline.router.aurelio_semantic_router.index", true) {
    module.doc() = "Modules concerning the router index to be loaded by the AurelioSemanticRouter.";
    module.attr("importlib") = vp::Module::import("importlib");
    vp::lazy_exports(module, {
                                 {"AzureAISearchAurelioIndex",
                                  "vorl_pipeline.router.aurelio_semantic_router.index.azure_ai_search_aurelio_index"},
                                 {"VectorStoreAdapterIndex",
                                  "vorl_pipeline.router.aurelio_semantic_router.index.vector_store_adapter_index"},
                             }, vp::LazyListing::unlisted);
}
