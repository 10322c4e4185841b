// The classifier adapters over trained routing models of the LLMRouter library.
#include "native/bridge.hpp"

#include <utility>

namespace py = pybind11;

// Imports the defining module of each adapter and binds its class here under the same name.
// Importing this package therefore needs all three modules: an error in one fails the whole
// import.
VP_MODULE("vorl_pipeline.router.backend.llmrouter.classifier", true) {
    module.doc() = "Router backends over trained KNN, MLP and SVM classifiers of the LLMRouter library.";
    const std::pair<const char *, const char *> adapters[] = {
        {"LLMRouterKNNAdapter", "vorl_pipeline.router.backend.llmrouter.classifier.knn_adapter"},
        {"LLMRouterMLPAdapter", "vorl_pipeline.router.backend.llmrouter.classifier.mlp_adapter"},
        {"LLMRouterSVMAdapter", "vorl_pipeline.router.backend.llmrouter.classifier.svm_adapter"},
    };
    for (const auto &[name, defining_module] : adapters) {
        module.attr(name) = vp::Module::import(defining_module).attr(name);
    }
    // A new adapter needs its name in this list as well as a row in the table above.
    vp::set_all(module, {"LLMRouterKNNAdapter", "LLMRouterMLPAdapter", "LLMRouterSVMAdapter"});
}
