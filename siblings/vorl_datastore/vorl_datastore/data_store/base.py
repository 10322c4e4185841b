"""Base of the data stores, the kinds of capability a store offers, and its capabilities.

A store keeps records (`vorl_core` chunks: id, content, metadata) in named collections.
Capabilities are registered on the store and then reached through its attributes:
`with_fulltext()` makes `store.fulltext` available (records written and read by
filter, optionally narrowed by a text query), `with_vector(em_invoker)` makes
`store.vector` available (records embedded by the invoker when written, and found by
similarity). Both work on the same records.
"""

import asyncio
import re
from abc import ABC, abstractmethod
from collections import Counter
from collections.abc import Callable, Sequence
from enum import StrEnum
from typing import Any

import numpy as np
from vorl_core.schema.chunk import Chunk

from vorl_datastore.core.filters.schema import FilterCondition, QueryOptions
from vorl_datastore.data_store.records import (
    OnConflict,
    RecordBackend,
    StoredRecord,
    as_vector,
    make_record,
    order_records,
    page,
    rank_by_similarity,
)
from vorl_datastore.exceptions import CapabilityNotRegisteredError

DEFAULT_COLLECTION = "default"
DEFAULT_EMBED_BATCH_SIZE = 100
_ON_CONFLICT = ("error", "skip", "replace")
_WORD = re.compile(r"\w+")


class CapabilityType(StrEnum):
    """Kinds of data-store capability."""

    FULLTEXT = "fulltext"
    VECTOR = "vector"


class BaseDataStore(ABC):
    """A record store with capabilities registered on it."""

    def __init__(self) -> None:
        self._capabilities: dict[CapabilityType, Any] = {}

    @abstractmethod
    def _backend(self) -> RecordBackend:
        """The storage the capabilities work on."""

    @abstractmethod
    async def _run[R](self, operation: Callable[..., R], *args: Any, **kwargs: Any) -> R:
        """Run one blocking backend operation and return its result."""

    @property
    def registered_capabilities(self) -> list[CapabilityType]:
        """The capabilities registered so far, in registration order."""
        return list(self._capabilities)

    def with_fulltext(self) -> "BaseDataStore":
        """Register the full-text capability (again: no change) and return the store."""
        self._capabilities.setdefault(CapabilityType.FULLTEXT, FulltextCapability(self))
        return self

    def with_vector(self, em_invoker: Any, batch_size: int = DEFAULT_EMBED_BATCH_SIZE) -> "BaseDataStore":
        """Register the vector capability, embedding through `em_invoker`, and return the store.

        `em_invoker.invoke(items)` is awaited with a list of contents and returns one
        vector per item. `batch_size` is the default number of items per call.
        """
        if not callable(getattr(em_invoker, "invoke", None)):
            raise TypeError("em_invoker must have an invoke method that embeds a list of contents.")
        if batch_size < 1:
            raise ValueError(f"batch_size must be at least 1, got {batch_size}.")
        self._capabilities[CapabilityType.VECTOR] = VectorCapability(self, em_invoker, batch_size)
        return self

    @property
    def fulltext(self) -> "FulltextCapability":
        return self._capability(CapabilityType.FULLTEXT, "with_fulltext()")

    @property
    def vector(self) -> "VectorCapability":
        return self._capability(CapabilityType.VECTOR, "with_vector(em_invoker)")

    def _capability(self, kind: CapabilityType, registration: str) -> Any:
        try:
            return self._capabilities[kind]
        except KeyError:
            raise CapabilityNotRegisteredError(
                f"The {kind.value} capability is not registered on this {type(self).__name__}. "
                f"Call {registration} first."
            ) from None

    async def get_size(self, collection: str = DEFAULT_COLLECTION) -> int:
        """The number of records in a collection."""
        return await self._run(self._backend().count, collection)

    def close(self) -> None:
        """Release the store's resources; it cannot be used afterwards."""
        self._backend().close()


def _to_chunk(record: StoredRecord, score: float | None = None) -> Chunk:
    return Chunk(id=record.id, content=record.content, metadata=record.metadata, score=score)


def _options(options: QueryOptions | None) -> QueryOptions:
    if options is None:
        return QueryOptions()
    if not isinstance(options, QueryOptions):
        raise TypeError(f"options must be QueryOptions, got {type(options).__name__}.")
    return options


def _check_on_conflict(on_conflict: str) -> None:
    if on_conflict not in _ON_CONFLICT:
        raise ValueError(f"on_conflict must be one of {', '.join(_ON_CONFLICT)}, got {on_conflict!r}.")


def _check_chunks(data: Any) -> list[Chunk]:
    if isinstance(data, Chunk) or not isinstance(data, Sequence):
        raise TypeError("data must be a list of Chunk records.")
    for chunk in data:
        if not isinstance(chunk, Chunk):
            raise TypeError(f"data must hold Chunk records only, got {type(chunk).__name__}.")
    return list(data)


class _Capability:
    def __init__(self, store: BaseDataStore) -> None:
        self._store = store

    async def _select(
        self, collection: str, filters: FilterCondition | None, options: QueryOptions, **kwargs: Any
    ) -> list[StoredRecord]:
        return await self._store._run(self._store._backend().select, collection, filters, options, **kwargs)

    async def _insert(self, collection: str, records: list[StoredRecord], on_conflict: OnConflict) -> None:
        _check_on_conflict(on_conflict)
        if records:
            await self._store._run(self._store._backend().insert, collection, records, on_conflict)

    async def delete(
        self,
        collection: str = DEFAULT_COLLECTION,
        filters: FilterCondition | None = None,
        ids: Sequence[str] | None = None,
    ) -> int:
        """Remove the records that match `filters` and, when given, have one of `ids`;
        return how many went. One of the two must be given."""
        if filters is None and ids is None:
            raise ValueError("delete needs filters or ids; pass at least one of them.")
        if isinstance(ids, str):
            raise TypeError("ids must be a collection of record ids, not a single string.")
        return await self._store._run(self._store._backend().delete, collection, filters, ids)


class FulltextCapability(_Capability):
    """Records written as they are and read back by filter and text query."""

    async def create(
        self,
        data: Sequence[Chunk],
        collection: str = DEFAULT_COLLECTION,
        on_conflict: OnConflict = "error",
    ) -> None:
        """Store the chunks in one atomic step (see `RecordBackend.insert` for `on_conflict`)."""
        records = [make_record(chunk.id, chunk.content, chunk.metadata) for chunk in _check_chunks(data)]
        await self._insert(collection, records, on_conflict)

    async def retrieve(
        self,
        collection: str = DEFAULT_COLLECTION,
        filters: FilterCondition | None = None,
        options: QueryOptions | None = None,
        query: str | None = None,
    ) -> list[Chunk]:
        """The records that match `filters`, ordered and paged by `options`.

        A non-empty `query` keeps the records whose text content holds every word of
        it (case-insensitively) and scores them by how often those words occur;
        without `order_by` they come best first.
        """
        options = _options(options)
        if not query:
            return [_to_chunk(record) for record in await self._select(collection, filters, options)]
        words = _WORD.findall(query.lower())
        candidates = await self._select(collection, filters, options.model_copy(update={"limit": None, "offset": 0}))
        hits = []
        for record in candidates:
            if not isinstance(record.content, str):
                continue
            counts = Counter(_WORD.findall(record.content.lower()))
            if all(counts[word] for word in words):
                hits.append((record, float(sum(counts[word] for word in words))))
        if not options.order_by:
            hits.sort(key=lambda hit: hit[1], reverse=True)
        return [_to_chunk(record, score) for record, score in page(hits, options)]


class VectorCapability(_Capability):
    """Records embedded when written and found by cosine similarity."""

    def __init__(self, store: BaseDataStore, em_invoker: Any, batch_size: int) -> None:
        super().__init__(store)
        self._em_invoker = em_invoker
        self._batch_size = batch_size

    async def _embed(self, items: list[Any], batch_size: int) -> list[np.ndarray]:
        vectors: list[np.ndarray] = []
        for start in range(0, len(items), batch_size):
            batch = items[start : start + batch_size]
            embedded = await self._em_invoker.invoke(batch)
            if len(embedded) != len(batch):
                raise ValueError(f"The embedding invoker returned {len(embedded)} vectors for {len(batch)} items.")
            vectors.extend(as_vector(vector) for vector in embedded)
        return vectors

    async def create(
        self,
        data: Sequence[Chunk],
        batch_size: int | None = None,
        collection: str = DEFAULT_COLLECTION,
        on_conflict: OnConflict = "error",
    ) -> None:
        """Embed the chunks' contents, `batch_size` per invoker call, and store them atomically."""
        chunks = _check_chunks(data)
        batch_size = self._batch_size if batch_size is None else batch_size
        if batch_size < 1:
            raise ValueError(f"batch_size must be at least 1, got {batch_size}.")
        _check_on_conflict(on_conflict)
        vectors = await self._embed([chunk.content for chunk in chunks], batch_size)
        records = [
            make_record(chunk.id, chunk.content, chunk.metadata, vector)
            for chunk, vector in zip(chunks, vectors, strict=True)
        ]
        await self._insert(collection, records, on_conflict)

    async def retrieve(
        self,
        query: Any = "",
        filters: FilterCondition | None = None,
        options: QueryOptions | None = None,
        collection: str = DEFAULT_COLLECTION,
    ) -> list[Chunk]:
        """With an empty query, the records that match `filters` (as the full-text
        capability gives them); otherwise the embedded records most similar to the
        embedded query, best first, with their similarity as score."""
        if isinstance(query, str) and not query:
            return [_to_chunk(record) for record in await self._select(collection, filters, _options(options))]
        [vector] = await self._embed([query], 1)
        return await self.retrieve_by_vector(vector, filters=filters, options=options, collection=collection)

    async def retrieve_by_vector(
        self,
        vector: Sequence[float],
        filters: FilterCondition | None = None,
        options: QueryOptions | None = None,
        collection: str = DEFAULT_COLLECTION,
    ) -> list[Chunk]:
        """The embedded records that match `filters`, ranked by cosine similarity to
        `vector` (best first, unless `options.order_by` says otherwise), paged by `options`."""
        options = _options(options)
        target = as_vector(vector)
        candidates = await self._select(
            collection, filters, options.model_copy(update={"limit": None, "offset": 0}), with_vector_only=True
        )
        scores = {record.id: score for record, score in rank_by_similarity(candidates, target)}
        if options.order_by:
            ranked = order_records(candidates, options)
        else:
            ranked = sorted(candidates, key=lambda record: scores[record.id], reverse=True)
        return [_to_chunk(record, scores[record.id]) for record in page(ranked, options)]
