// The native semantic backend: similarity routing over an embedding invoker.
#include "native/bridge.hpp"

VP_MODULE("vorl_pipeline.router.backend.native.semantic", true) {
    module.doc() = "Native semantic routing backend.";
    vp::lazy_exports(module, {{"NativeSimilarityAdapter", "vorl_pipeline.router.backend.native.semantic.similarity_adapter"}});
    vp::set_all(module, {"NativeSimilarityAdapter"});
}
