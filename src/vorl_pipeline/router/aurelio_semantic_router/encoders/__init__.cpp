// The legacy encoders package: each name resolves through its deprecated re-export module.
#include "native/bridge.hpp"

// Offers three encoder classes by name through a lazy export table, so a new encoder needs an
// entry there.
VP_MODULE("vorl_pipeline.router.aurelio_semantic_router.encoders", true) {
    module.doc() = "Custom encoders for the AurelioSemanticRouter.";
    module.attr("importlib") = vp::Module::import("importlib");
    // Each entry pairs the exported name with the full path of its module, so moving a module
    // means changing its path here.
    vp::lazy_exports(module, {
                                 {"EMInvokerEncoder",
                                  "vorl_pipeline.router.aurelio_semantic_router.encoders.em_invoker_encoder"},
                                 {"LangchainEmbeddingsEncoder",
                                  "vorl_pipeline.router.aurelio_semantic_router.encoders.langchain_encoder"},
                                 {"TEIEncoder", "vorl_pipeline.router.aurelio_semantic_router.encoders.tei_encoder"},
                             }, vp::LazyListing::unlisted);
}
