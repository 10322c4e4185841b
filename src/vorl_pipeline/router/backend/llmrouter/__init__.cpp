// The routing-model backend: classifier adapters over the LLMRouter library.
#include "native/bridge.hpp"

namespace py = pybind11;

// Binds the three adapter classes of the classifier package as attributes here and passes the same
// names to `vp::set_all`, so both packages give the very same class objects.
VP_MODULE("vorl_pipeline.router.backend.llmrouter", true) {
    module.doc() = "Router backends over trained routing models of the LLMRouter library.";
    vp::Module classifier = vp::Module::import("vorl_pipeline.router.backend.llmrouter.classifier");
    for (const char *name : {"LLMRouterKNNAdapter", "LLMRouterMLPAdapter", "LLMRouterSVMAdapter"}) {
        module.attr(name) = classifier.attr(name);
    }
    vp::set_all(module, {"LLMRouterKNNAdapter", "LLMRouterMLPAdapter", "LLMRouterSVMAdapter"});
}
