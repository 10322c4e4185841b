// The package's own adapters, imported with it.
#include "native/bridge.hpp"

namespace py = pybind11;

// Binds the package's two adapter classes as its own attributes by importing the modules that
// define them, so importing the package also loads both modules, and lists the two names through
// `set_all`.
VP_MODULE("vorl_pipeline.router.backend.native", true) {
    module.doc() = "VORL router default backend implementation.";
    module.attr("NativeLMBasedAdapter") =
        vp::Module::import("vorl_pipeline.router.backend.native.lm_based.lm_based_adapter").attr("NativeLMBasedAdapter");
    module.attr("NativeSimilarityAdapter") =
        vp::Module::import("vorl_pipeline.router.backend.native.semantic.similarity_adapter")
            .attr("NativeSimilarityAdapter");
    vp::set_all(module, {"NativeLMBasedAdapter", "NativeSimilarityAdapter"});
}
