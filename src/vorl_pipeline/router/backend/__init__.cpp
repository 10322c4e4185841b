// The backend package: every adapter is imported when its name is first asked for, so importing the
// package loads no model library.
#include "native/bridge.hpp"

VP_MODULE("vorl_pipeline.router.backend", true) {
    module.doc() = "Backend implementations for routers.";
    vp::lazy_exports(module, {
                                 {"LLMRouterKNNAdapter", "vorl_pipeline.router.backend.llmrouter"},
                                 {"LLMRouterMLPAdapter", "vorl_pipeline.router.backend.llmrouter"},
                                 {"LLMRouterSVMAdapter", "vorl_pipeline.router.backend.llmrouter"},
                                 {"NativeLMBasedAdapter", "vorl_pipeline.router.backend.native"},
                                 {"NativeSimilarityAdapter", "vorl_pipeline.router.backend.native"},
                                 {"AurelioSimilarityAdapter", "vorl_pipeline.router.backend.aurelio"},
                             });
    vp::set_all(module, {"LLMRouterKNNAdapter", "LLMRouterMLPAdapter", "LLMRouterSVMAdapter", "NativeLMBasedAdapter",
                         "NativeSimilarityAdapter"});
}
