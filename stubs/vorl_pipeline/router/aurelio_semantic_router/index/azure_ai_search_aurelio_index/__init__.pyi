# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'AzureAISearchAurelioIndex',
    'AzureAISearchAurelioIndexConstants',
    'AzureAISearchAurelioIndexDefaults',
]

from aurelio_sdk.logger import CustomLogger
from vorl_pipeline.router.backend.aurelio.index.azure_ai_search_aurelio_index import AzureAISearchAurelioIndex as AzureAISearchAurelioIndex
from vorl_pipeline.router.backend.aurelio.index.azure_ai_search_aurelio_index import AzureAISearchAurelioIndexConstants as AzureAISearchAurelioIndexConstants
from vorl_pipeline.router.backend.aurelio.index.azure_ai_search_aurelio_index import AzureAISearchAurelioIndexDefaults as AzureAISearchAurelioIndexDefaults

logger: CustomLogger
