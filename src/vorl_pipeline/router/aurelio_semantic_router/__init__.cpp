// The legacy Aurelio semantic router package: the router is imported when its name is first asked for.
#include "native/bridge.hpp"

VP_MODULE("vorl_pipeline.router.aurelio_semantic_router", true) {
    module.doc() = "Modules and extensions for use with AurelioLabs' Semantic Router.";
    module.attr("importlib") = vp::Module::import("importlib");
    vp::lazy_exports(module, {
                                 {"AurelioSemanticRouter",
                                  "vorl_pipeline.router.aurelio_semantic_router.aurelio_semantic_router"},
                             }, vp::LazyListing::unlisted);
}
