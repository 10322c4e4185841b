"""Embedding-model invokers: contents in, one vector per content out.

A subclass implements `_invoke(contents)` for a list of contents and answers one
vector (a sequence of numbers) per content, in order.
"""

from abc import ABC, abstractmethod
from collections.abc import Callable, Sequence
from typing import Any

from vorl_inference._calls import call_user_function
from vorl_inference.schema import EMContent


class BaseEMInvoker(ABC):
    """One embedding model."""

    async def invoke(self, contents: EMContent | list[EMContent]) -> list[float] | list[list[float]]:
        """The vector of one content, or the vectors of a list of contents."""
        single = not isinstance(contents, list)
        batch = [contents] if single else list(contents)
        vectors = [[float(x) for x in vector] for vector in await self._invoke(batch)]
        if len(vectors) != len(batch):
            raise ValueError(f"The embedding model answered {len(vectors)} vectors for {len(batch)} contents.")
        return vectors[0] if single else vectors

    @abstractmethod
    async def _invoke(self, contents: list[EMContent]) -> Sequence[Sequence[float]]:
        """Embed every content."""


class FunctionEMInvoker(BaseEMInvoker):
    """An embedding model over a function the caller gives: `func(contents) -> vectors`."""

    def __init__(self, func: Callable[[list[Any]], Any]) -> None:
        if not callable(func):
            raise TypeError(f"func must be callable, got {type(func).__name__}.")
        self.func = func

    async def _invoke(self, contents):
        return await call_user_function(self.func, contents)
