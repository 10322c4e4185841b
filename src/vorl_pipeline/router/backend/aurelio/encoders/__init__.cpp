// The encoders package: each encoder is imported when its name is first asked for.
#include "native/bridge.hpp"

VP_MODULE("vorl_pipeline.router.backend.aurelio.encoders", true) {
    module.doc() = "Dense encoders of the Aurelio routing backend.";
    module.attr("importlib") = vp::Module::import("importlib");
    vp::lazy_exports(module, {
                                 {"EMInvokerEncoder", "vorl_pipeline.router.backend.aurelio.encoders.em_invoker_encoder"},
                                 {"LangchainEmbeddingsEncoder", "vorl_pipeline.router.backend.aurelio.encoders.langchain_encoder"},
                                 {"TEIEncoder", "vorl_pipeline.router.backend.aurelio.encoders.tei_encoder"},
                             }, vp::LazyListing::unlisted);
}
