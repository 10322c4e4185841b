"""Chunk: one stored or retrieved piece of content with its metadata."""

from typing import Any
from uuid import uuid4

from pydantic import BaseModel, Field


class Chunk(BaseModel):
    """A piece of content, its metadata and, for search hits, its relevance score."""

    id: str = Field(default_factory=lambda: str(uuid4()), description="Unique identifier of the chunk.")
    content: str | bytes = Field(description="The text or binary content.")
    metadata: dict[str, Any] = Field(default_factory=dict, description="Free-form metadata.")
    score: float | None = Field(default=None, description="Relevance score of a search hit.")
