# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from vorl_pipeline.router.backend.aurelio.index.azure_ai_search_aurelio_index import AzureAISearchAurelioIndex as AzureAISearchAurelioIndex
from vorl_pipeline.router.backend.aurelio.index.data_store_adapter_index import DataStoreAdapterIndex as DataStoreAdapterIndex
