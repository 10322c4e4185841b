"""The older vector data store: records stored with the caller's embeddings.

Unlike a `BaseDataStore` with the vector capability, such a store embeds nothing:
`add_embeddings` takes (content, vector) pairs. `retrieval_params` are metadata
equalities ({key: value}, dotted keys reach nested metadata) that all must hold.
"""

import uuid
from abc import ABC, abstractmethod
from collections.abc import Mapping, Sequence
from typing import Any

from vorl_core.schema.chunk import Chunk

from vorl_datastore.core.filters import filter as F
from vorl_datastore.core.filters.schema import FilterCondition, QueryOptions
from vorl_datastore.data_store.in_memory import InMemoryRecords
from vorl_datastore.data_store.records import as_vector, make_record, rank_by_similarity

_COLLECTION = "vectors"


class BaseVectorDataStore(ABC):
    """What a vector data store offers; every operation is a coroutine."""

    @abstractmethod
    async def get_size(self) -> int:
        """The number of stored records."""

    @abstractmethod
    async def query_by_vector(
        self,
        vector: Sequence[float],
        top_k: int = 10,
        min_similarity: float = 0.0,
        retrieval_params: Mapping[str, Any] | None = None,
    ) -> list[Chunk]:
        """At most `top_k` records most similar to `vector` (cosine, best first) whose
        similarity is at least `min_similarity`, with it as their score."""

    @abstractmethod
    async def query_by_field(
        self, retrieval_params: Mapping[str, Any] | None, limit: int | None = None, from_: int = 0
    ) -> list[Chunk]:
        """The matching records after the first `from_`, at most `limit`, in creation order."""

    @abstractmethod
    async def add_embeddings(
        self, embeddings: Sequence[tuple[str | bytes, Sequence[float]]], metadatas: Sequence[Mapping[str, Any]] | None = None
    ) -> list[str]:
        """Store one record per (content, vector) pair with its metadata; return the new ids."""


def _params_filter(retrieval_params: Mapping[str, Any] | None) -> FilterCondition | None:
    if not retrieval_params:
        return None
    return F.and_(*(F.eq(key, value) for key, value in retrieval_params.items()))


class InMemoryVectorDataStore(BaseVectorDataStore):
    """A vector data store kept in process memory."""

    def __init__(self) -> None:
        self._records = InMemoryRecords()

    async def get_size(self) -> int:
        return self._records.count(_COLLECTION)

    async def query_by_vector(
        self,
        vector: Sequence[float],
        top_k: int = 10,
        min_similarity: float = 0.0,
        retrieval_params: Mapping[str, Any] | None = None,
    ) -> list[Chunk]:
        if top_k < 1:
            raise ValueError(f"top_k must be at least 1, got {top_k}.")
        candidates = self._records.select(
            _COLLECTION, _params_filter(retrieval_params), QueryOptions(), with_vector_only=True
        )
        hits = [hit for hit in rank_by_similarity(candidates, as_vector(vector)) if hit[1] >= min_similarity]
        hits.sort(key=lambda hit: hit[1], reverse=True)
        return [
            Chunk(id=record.id, content=record.content, metadata=record.metadata, score=score)
            for record, score in hits[:top_k]
        ]

    async def query_by_field(
        self, retrieval_params: Mapping[str, Any] | None, limit: int | None = None, from_: int = 0
    ) -> list[Chunk]:
        records = self._records.select(
            _COLLECTION, _params_filter(retrieval_params), QueryOptions(limit=limit, offset=from_)
        )
        return [Chunk(id=record.id, content=record.content, metadata=record.metadata) for record in records]

    async def add_embeddings(
        self, embeddings: Sequence[tuple[str | bytes, Sequence[float]]], metadatas: Sequence[Mapping[str, Any]] | None = None
    ) -> list[str]:
        metadatas = [{}] * len(embeddings) if metadatas is None else list(metadatas)
        if len(metadatas) != len(embeddings):
            raise ValueError(f"Got {len(embeddings)} embeddings but {len(metadatas)} metadata mappings.")
        records = [
            make_record(str(uuid.uuid4()), content, metadata, vector)
            for (content, vector), metadata in zip(embeddings, metadatas, strict=True)
        ]
        self._records.insert(_COLLECTION, records, "error")
        return [record.id for record in records]
