// The old import path of LangchainEmbeddingsEncoder.
#include "vorl_pipeline/router/aurelio_semantic_router/reexport.hpp"

// Holds no encoder code: the shared helper takes LangchainEmbeddingsEncoder from the backend
// module named in the call.
VP_MODULE("vorl_pipeline.router.aurelio_semantic_router.encoders.langchain_encoder", false) {
    vorl::legacy::reexport(module, "vorl_pipeline.router.backend.aurelio.encoders.langchain_encoder",
                           {"LangchainEmbeddingsEncoder"});
}
