// The old import path of the Azure AI Search route index.
#include "vorl_pipeline/router/aurelio_semantic_router/reexport.hpp"

VP_MODULE("vorl_pipeline.router.aurelio_semantic_router.index.azure_ai_search_aurelio_index", false) {
    vorl::legacy::reexport(module, "vorl_pipeline.router.backend.aurelio.index.azure_ai_search_aurelio_index",
                           {"AzureAISearchAurelioIndex", "AzureAISearchAurelioIndexConstants",
                            "AzureAISearchAurelioIndexDefaults"});
}
