// The index package: each route index is imported when its name is first asked for.
#include "native/bridge.hpp"

VP_MODULE("vorl_pipeline.router.backend.aurelio.index", true) {
    module.doc() = "Route indexes of the Aurelio routing backend.";
    module.attr("importlib") = vp::Module::import("importlib");
    vp::lazy_exports(
        module, {
                    {"AzureAISearchAurelioIndex", "vorl_pipeline.router.backend.aurelio.index.azure_ai_search_aurelio_index"},
                    {"DataStoreAdapterIndex", "vorl_pipeline.router.backend.aurelio.index.data_store_adapter_index"},
                }, vp::LazyListing::unlisted);
}
