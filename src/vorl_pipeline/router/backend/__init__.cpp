// The backend package: the classifier and native adapters imported with it (neither needs a model
// library at import), the Aurelio adapter when its name is first asked for.
#include "native/bridge.hpp"

namespace py = pybind11;

VP_MODULE("vorl_pipeline.router.backend", true) {
    module.doc() = "Backend implementations for routers.";
    vp::Module llmrouter = vp::Module::import("vorl_pipeline.router.backend.llmrouter");
    for (const char *name : {"LLMRouterKNNAdapter", "LLMRouterMLPAdapter", "LLMRouterSVMAdapter"}) {
        module.attr(name) = llmrouter.attr(name);
    }
    vp::Module native = vp::Module::import("vorl_pipeline.router.backend.native");
    for (const char *name : {"NativeLMBasedAdapter", "NativeSimilarityAdapter"}) {
        module.attr(name) = native.attr(name);
    }
    vp::lazy_exports(module, {{"AurelioSimilarityAdapter", "vorl_pipeline.router.backend.aurelio"}});
    vp::set_all(module, {"LLMRouterKNNAdapter", "LLMRouterMLPAdapter", "LLMRouterSVMAdapter", "NativeLMBasedAdapter",
                         "NativeSimilarityAdapter"});
}
