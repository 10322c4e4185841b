"""Data stores of the data-store library."""

from vorl_datastore.data_store.base import BaseDataStore, CapabilityType

__all__ = ["BaseDataStore", "CapabilityType"]
