"""Data store kept in process memory."""

import threading
from collections.abc import Callable, Iterable, Sequence
from typing import Any

from vorl_datastore.core.filters.schema import RECORD_FIELDS, Comparison, FilterCondition, QueryOptions, and_operands
from vorl_datastore.data_store.base import BaseDataStore
from vorl_datastore.data_store.records import OnConflict, RecordBackend, StoredRecord, select_in_memory
from vorl_datastore.exceptions import DuplicateRecordError


def _indexed_fields(record: StoredRecord) -> Iterable[tuple[str, Any]]:
    return ((key, value) for key, value in record.fields().items() if key not in RECORD_FIELDS)


class _Collection:
    """One collection's records in creation order, with an equality index over their metadata fields:
    field key -> value -> ids of the records holding it. Numbers and booleans that compare equal share
    an entry, as filters compare them."""

    def __init__(self) -> None:
        self.records: dict[str, StoredRecord] = {}
        self._positions: dict[str, int] = {}  # record id -> creation number, kept when replaced
        self._created = 0
        self._index: dict[str, dict[Any, dict[str, None]]] = {}

    def put(self, record: StoredRecord) -> None:
        stored = self.records.get(record.id)
        if stored is None:
            self._positions[record.id] = self._created
            self._created += 1
        else:
            self._unindex(stored)
        self.records[record.id] = record
        for key, value in _indexed_fields(record):
            self._index.setdefault(key, {}).setdefault(value, {})[record.id] = None

    def remove(self, record_id: str) -> None:
        self._unindex(self.records.pop(record_id))
        del self._positions[record_id]

    def _unindex(self, record: StoredRecord) -> None:
        for key, value in _indexed_fields(record):
            holders = self._index[key][value]
            del holders[record.id]
            if not holders:
                del self._index[key][value]

    def candidates(self, condition: FilterCondition | None) -> list[StoredRecord]:
        """The records that may meet `condition`, in creation order: those the index finds for its most
        selective equality or membership test, or every record when it has none the index answers."""
        fewest = None
        for operand in () if condition is None else and_operands(condition):
            ids = self._ids_meeting(operand)
            if ids is not None and (fewest is None or len(ids) < len(fewest)):
                fewest = ids
        if fewest is None:
            return list(self.records.values())
        return [self.records[record_id] for record_id in sorted(fewest, key=self._positions.__getitem__)]

    def _ids_meeting(self, operand: FilterCondition) -> Sequence[str] | dict[str, None] | None:
        if not isinstance(operand, Comparison) or operand.key in RECORD_FIELDS or operand.value is None:
            return None
        values = self._index.get(operand.key, {})
        if operand.operator == "eq":
            return values.get(operand.value, {})
        if operand.operator == "in":
            return {record_id: None for value in operand.value for record_id in values.get(value, ())}
        return None


class InMemoryRecords(RecordBackend):
    """Records per collection kept in creation order and indexed by metadata field, behind one lock."""

    def __init__(self) -> None:
        self._collections: dict[str, _Collection] = {}
        self._lock = threading.Lock()

    def insert(self, collection: str, records: list[StoredRecord], on_conflict: OnConflict) -> None:
        with self._lock:
            stored = self._collections.setdefault(collection, _Collection())
            if on_conflict == "error":
                clashes, batch = [], set()
                for record in records:
                    if record.id in stored.records or record.id in batch:
                        clashes.append(record.id)
                    batch.add(record.id)
                if clashes:
                    raise DuplicateRecordError(collection, clashes)
            for record in records:
                if on_conflict == "skip" and record.id in stored.records:
                    continue
                stored.put(record)

    def select(
        self,
        collection: str,
        filters: FilterCondition | None,
        options: QueryOptions,
        *,
        with_vector_only: bool = False,
    ) -> list[StoredRecord]:
        with self._lock:
            stored = self._collections.get(collection)
            records = [] if stored is None else stored.candidates(filters)
        return select_in_memory(records, filters, options, with_vector_only=with_vector_only)

    def delete(self, collection: str, filters: FilterCondition | None, ids: Sequence[str] | None) -> int:
        with self._lock:
            stored = self._collections.get(collection)
            if stored is None:
                return 0
            if ids is None:
                candidates = stored.candidates(filters)
            else:
                candidates = [stored.records[i] for i in dict.fromkeys(ids) if i in stored.records]
            doomed = [record.id for record in candidates if filters is None or filters.matches(record.fields())]
            for record_id in doomed:
                stored.remove(record_id)
            return len(doomed)

    def count(self, collection: str) -> int:
        with self._lock:
            stored = self._collections.get(collection)
            return 0 if stored is None else len(stored.records)


class InMemoryDataStore(BaseDataStore):
    """A data store whose records live as long as the object."""

    def __init__(self) -> None:
        super().__init__()
        self._records = InMemoryRecords()

    def _backend(self) -> RecordBackend:
        return self._records

    async def _run[R](self, operation: Callable[..., R], *args: Any, **kwargs: Any) -> R:
        return operation(*args, **kwargs)
