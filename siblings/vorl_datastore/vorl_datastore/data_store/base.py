"""Base of the data stores and the kinds of capability a store can offer.

Callers recognise a data store by an instance test against `BaseDataStore`; the
capability operations (full-text records, vector search) belong to concrete stores.
"""

from enum import StrEnum


class CapabilityType(StrEnum):
    """Kinds of data-store capability."""

    FULLTEXT = "fulltext"
    VECTOR = "vector"


class BaseDataStore:
    """Base class of the data stores."""
