"""The older vector data stores."""

from vorl_datastore.vector_data_store.vector_data_store import BaseVectorDataStore, InMemoryVectorDataStore

__all__ = ["BaseVectorDataStore", "InMemoryVectorDataStore"]
