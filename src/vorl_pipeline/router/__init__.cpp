// The router package: the rule-based router eagerly, every router that needs a model, an encoder
// or an optional library lazily, imported when its name is first asked for.
#include "native/bridge.hpp"

namespace py = pybind11;

VP_MODULE("vorl_pipeline.router", true) {
    module.doc() = "Modules concerning the routers used in Gen AI applications.";
    module.attr("RuleBasedRouter") = vp::Module::import("vorl_pipeline.router.rule_based_router").attr("RuleBasedRouter");
    vp::lazy_exports(module, {
                                 {"ClassifierRouter", "vorl_pipeline.router.classifier_router"},
                                 {"DMRouter", "vorl_pipeline.router.dm_router"},
                                 {"LMBasedRouter", "vorl_pipeline.router.lm_based_router"},
                                 {"LMRouter", "vorl_pipeline.router.lm_router"},
                                 {"SemanticRouter", "vorl_pipeline.router.semantic_router"},
                                 {"SimilarityBasedRouter", "vorl_pipeline.router.similarity_based_router"},
                                 {"AurelioSemanticRouter", "vorl_pipeline.router.aurelio_semantic_router"},
                             });
    vp::set_all(module, {"ClassifierRouter", "DMRouter", "LMBasedRouter", "LMRouter", "RuleBasedRouter",
                         "SemanticRouter", "SimilarityBasedRouter"});
}
