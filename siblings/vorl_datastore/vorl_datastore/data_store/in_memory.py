"""Data store kept in process memory."""

import threading
from collections.abc import Callable, Sequence
from typing import Any

from vorl_datastore.core.filters.schema import FilterCondition, QueryOptions
from vorl_datastore.data_store.base import BaseDataStore
from vorl_datastore.data_store.records import OnConflict, RecordBackend, StoredRecord, select_in_memory
from vorl_datastore.exceptions import DuplicateRecordError


class InMemoryRecords(RecordBackend):
    """Records per collection in dictionaries kept in creation order, behind one lock."""

    def __init__(self) -> None:
        self._collections: dict[str, dict[str, StoredRecord]] = {}
        self._lock = threading.Lock()

    def insert(self, collection: str, records: list[StoredRecord], on_conflict: OnConflict) -> None:
        with self._lock:
            stored = self._collections.setdefault(collection, {})
            if on_conflict == "error":
                clashes, batch = [], set()
                for record in records:
                    if record.id in stored or record.id in batch:
                        clashes.append(record.id)
                    batch.add(record.id)
                if clashes:
                    raise DuplicateRecordError(collection, clashes)
            for record in records:
                if on_conflict == "skip" and record.id in stored:
                    continue
                stored[record.id] = record

    def select(
        self,
        collection: str,
        filters: FilterCondition | None,
        options: QueryOptions,
        *,
        with_vector_only: bool = False,
    ) -> list[StoredRecord]:
        with self._lock:
            records = list(self._collections.get(collection, {}).values())
        return select_in_memory(records, filters, options, with_vector_only=with_vector_only)

    def delete(self, collection: str, filters: FilterCondition | None, ids: Sequence[str] | None) -> int:
        with self._lock:
            stored = self._collections.get(collection, {})
            candidates = stored.values() if ids is None else [stored[i] for i in dict.fromkeys(ids) if i in stored]
            doomed = [record.id for record in candidates if filters is None or filters.matches(record.fields())]
            for record_id in doomed:
                del stored[record_id]
            return len(doomed)

    def count(self, collection: str) -> int:
        with self._lock:
            return len(self._collections.get(collection, {}))


class InMemoryDataStore(BaseDataStore):
    """A data store whose records live as long as the object."""

    def __init__(self) -> None:
        super().__init__()
        self._records = InMemoryRecords()

    def _backend(self) -> RecordBackend:
        return self._records

    async def _run[R](self, operation: Callable[..., R], *args: Any, **kwargs: Any) -> R:
        return operation(*args, **kwargs)
