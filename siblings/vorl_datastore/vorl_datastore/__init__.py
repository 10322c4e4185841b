"""Storage library of the vorl family: data stores, the older vector stores and the result cache."""

from vorl_datastore.cache import Cache, InMemoryCache
from vorl_datastore.core.filters import QueryOptions
from vorl_datastore.data_store import BaseDataStore, CapabilityType, InMemoryDataStore, SQLiteDataStore
from vorl_datastore.exceptions import CapabilityNotRegisteredError, DataStoreError, DuplicateRecordError
from vorl_datastore.vector_data_store import BaseVectorDataStore, InMemoryVectorDataStore

__all__ = [
    "BaseDataStore",
    "BaseVectorDataStore",
    "Cache",
    "CapabilityNotRegisteredError",
    "CapabilityType",
    "DataStoreError",
    "DuplicateRecordError",
    "InMemoryCache",
    "InMemoryDataStore",
    "InMemoryVectorDataStore",
    "QueryOptions",
    "SQLiteDataStore",
]
