// The package's own adapters, each imported when its name is first asked for.
#include "native/bridge.hpp"

VP_MODULE("vorl_pipeline.router.backend.native", true) {
    module.doc() = "VORL router default backend implementation.";
    vp::lazy_exports(module, {
                                 {"NativeLMBasedAdapter", "vorl_pipeline.router.backend.native.lm_based.lm_based_adapter"},
                                 {"NativeSimilarityAdapter",
                                  "vorl_pipeline.router.backend.native.semantic.similarity_adapter"},
                             });
    vp::set_all(module, {"NativeLMBasedAdapter", "NativeSimilarityAdapter"});
}
