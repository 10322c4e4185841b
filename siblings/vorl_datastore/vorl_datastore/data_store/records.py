"""Stored records and the storage backend interface shared by the data stores.

A backend keeps records per collection, in creation order, and answers filtered,
ordered, paged selections. Its operations are blocking; `BaseDataStore` decides where
they run. Metadata is kept in its JSON form, so what comes back equals what a JSON
round trip of the written metadata gives.
"""

import json
from abc import ABC, abstractmethod
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, Literal

import numpy as np

from vorl_datastore.core.filters.schema import FilterCondition, QueryOptions, flatten_metadata, sort_key

OnConflict = Literal["error", "skip", "replace"]


@dataclass(frozen=True, slots=True)
class StoredRecord:
    id: str
    content: str | bytes
    metadata: dict[str, Any]
    vector: np.ndarray | None = None
    _fields: dict[str, Any] | None = field(default=None, init=False, repr=False, compare=False)

    def fields(self) -> dict[str, Any]:
        """What filters and sorting see: the flattened metadata, then the record fields (not to be changed).
        Records never change, so it is worked out once, when first asked for."""
        if self._fields is None:
            object.__setattr__(self, "_fields", {**flatten_metadata(self.metadata), "id": self.id, "content": self.content})
        return self._fields


def canonical_metadata(metadata: Mapping[str, Any]) -> tuple[dict[str, Any], str]:
    """The stored form of metadata and its JSON text."""
    try:
        text = json.dumps(metadata, allow_nan=False, ensure_ascii=False)
    except (TypeError, ValueError) as error:
        raise TypeError(f"Record metadata must be JSON-serialisable: {error}") from error
    return json.loads(text), text


def make_record(record_id: Any, content: Any, metadata: Mapping[str, Any], vector: Any = None) -> StoredRecord:
    if not isinstance(record_id, str) or not record_id:
        raise ValueError(f"A record id must be a non-empty string, got {record_id!r}.")
    if not isinstance(content, (str, bytes)):
        raise TypeError(f"Record content must be text or bytes, got {type(content).__name__}.")
    stored_vector = None if vector is None else as_vector(vector)
    return StoredRecord(record_id, content, canonical_metadata(metadata)[0], stored_vector)


def as_vector(values: Any) -> np.ndarray:
    vector = np.asarray(values, dtype=np.float64)
    if vector.ndim != 1 or vector.size == 0:
        raise ValueError(f"A vector must be a non-empty one-dimensional sequence of numbers, got shape {vector.shape}.")
    return vector


def select_in_memory(
    records: Iterable[StoredRecord],
    filters: FilterCondition | None,
    options: QueryOptions,
    *,
    with_vector_only: bool = False,
) -> list[StoredRecord]:
    """Filter, order and page records held in creation order."""
    chosen = [
        record
        for record in records
        if (not with_vector_only or record.vector is not None) and (filters is None or filters.matches(record.fields()))
    ]
    chosen = order_records(chosen, options)
    return page(chosen, options)


def order_records(records: list[StoredRecord], options: QueryOptions) -> list[StoredRecord]:
    sort_fields = options.sort_fields()
    if not sort_fields:
        return records
    keyed = [(record.fields(), record) for record in records]
    for key, descending in reversed(sort_fields):
        keyed.sort(key=lambda item: sort_key(item[0][key]) if key in item[0] else (-1, 0), reverse=descending)
        keyed.sort(key=lambda item: key not in item[0])  # absent values last, order kept
    return [record for _, record in keyed]


def rank_by_similarity(records: Sequence[StoredRecord], target: np.ndarray) -> list[tuple[StoredRecord, float]]:
    """Each embedded record with its cosine similarity to `target`, in the given order."""
    if not records:
        return []
    for record in records:
        if record.vector.shape != target.shape:
            raise ValueError(f"The query vector has {target.size} dimensions, record {record.id!r} {record.vector.size}.")
    matrix = np.stack([record.vector for record in records])
    norms = np.linalg.norm(matrix, axis=1) * np.linalg.norm(target)
    dots = matrix @ target
    scores = np.divide(dots, norms, out=np.zeros_like(dots), where=norms != 0)
    return list(zip(records, scores.tolist(), strict=True))


def page(records: Sequence[StoredRecord], options: QueryOptions) -> list[StoredRecord]:
    end = None if options.limit is None else options.offset + options.limit
    return list(records[options.offset : end])


class RecordBackend(ABC):
    """Blocking storage of records per collection."""

    @abstractmethod
    def insert(self, collection: str, records: list[StoredRecord], on_conflict: OnConflict) -> None:
        """Store records atomically. On an id already stored: "error" raises
        `DuplicateRecordError` and stores nothing, "skip" keeps the stored record,
        "replace" overwrites it in place."""

    @abstractmethod
    def select(
        self,
        collection: str,
        filters: FilterCondition | None,
        options: QueryOptions,
        *,
        with_vector_only: bool = False,
    ) -> list[StoredRecord]:
        """The matching records, ordered and paged by `options`."""

    @abstractmethod
    def delete(self, collection: str, filters: FilterCondition | None, ids: Sequence[str] | None) -> int:
        """Remove the records that match the filter and have one of the ids (when given)."""

    @abstractmethod
    def count(self, collection: str) -> int:
        """The number of records in the collection."""

    def close(self) -> None:
        """Release what the backend holds open."""
