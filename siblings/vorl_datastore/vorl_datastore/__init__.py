"""Storage library of the vorl family: the result cache and the data-store base."""

from vorl_datastore.cache import Cache, InMemoryCache
from vorl_datastore.data_store import BaseDataStore, CapabilityType

__all__ = ["BaseDataStore", "Cache", "CapabilityType", "InMemoryCache"]
