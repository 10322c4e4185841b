"""Data stores of the data-store library."""

from vorl_datastore.data_store.base import BaseDataStore, CapabilityType, FulltextCapability, VectorCapability
from vorl_datastore.data_store.in_memory import InMemoryDataStore
from vorl_datastore.data_store.sqlite import SQLiteDataStore

__all__ = [
    "BaseDataStore",
    "CapabilityType",
    "FulltextCapability",
    "InMemoryDataStore",
    "SQLiteDataStore",
    "VectorCapability",
]
