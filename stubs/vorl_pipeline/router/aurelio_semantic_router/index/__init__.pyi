# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from vorl_pipeline.router.aurelio_semantic_router.index.vector_store_adapter_index import VectorStoreAdapterIndex as VectorStoreAdapterIndex
from vorl_pipeline.router.backend.aurelio.index.azure_ai_search_aurelio_index import AzureAISearchAurelioIndex as AzureAISearchAurelioIndex
