// The Aurelio backend package: the adapter, the encoders and the indexes are imported when their
// names are first asked for, so importing the package loads no library.
#include "native/bridge.hpp"

VP_MODULE("vorl_pipeline.router.backend.aurelio", true) {
    module.doc() = "The Aurelio semantic-router backend: adapter, encoders and route indexes.";
    module.attr("importlib") = vp::Module::import("importlib");
    vp::lazy_exports(module, {
                                 {"AurelioSimilarityAdapter", "vorl_pipeline.router.backend.aurelio.aurelio_adapter"},
                                 {"EMInvokerEncoder", "vorl_pipeline.router.backend.aurelio.encoders"},
                                 {"LangchainEmbeddingsEncoder", "vorl_pipeline.router.backend.aurelio.encoders"},
                                 {"TEIEncoder", "vorl_pipeline.router.backend.aurelio.encoders"},
                                 {"AzureAISearchAurelioIndex", "vorl_pipeline.router.backend.aurelio.index"},
                                 {"DataStoreAdapterIndex", "vorl_pipeline.router.backend.aurelio.index"},
                             }, vp::LazyListing::unlisted);
}
