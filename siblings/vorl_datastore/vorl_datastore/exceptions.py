"""Errors of the data stores."""


class DataStoreError(Exception):
    """A data-store operation failed."""


class DuplicateRecordError(DataStoreError):
    """A record with the same id is already stored in the collection; nothing was written."""

    def __init__(self, collection: str, record_ids: list[str]) -> None:
        self.collection = collection
        self.record_ids = record_ids
        super().__init__(f"Records already stored in collection {collection!r}: {', '.join(record_ids)}.")


class CapabilityNotRegisteredError(DataStoreError):
    """A capability was used before it was registered on the store."""
