"""Tool: a callable offered to tool-calling code, with JSON schemas of its input and output."""

import inspect
from collections.abc import Callable
from typing import Any

from pydantic import BaseModel, ConfigDict, Field

from vorl_core.concurrency import asyncify


class Tool(BaseModel):
    """A named tool. `invoke` calls `func` with keyword arguments."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    name: str = Field(min_length=1, description="Name under which the tool is offered.")
    description: str = Field(description="What the tool does.")
    input_schema: dict[str, Any] = Field(description="JSON schema of the keyword arguments.")
    output_schema: dict[str, Any] | None = Field(default=None, description="JSON schema of the result.")
    func: Callable[..., Any] = Field(description="The function behind the tool.")
    is_async: bool = Field(default=False, description="Whether `func` returns an awaitable.")

    async def invoke(self, **kwargs: Any) -> Any:
        """Run the tool; a blocking `func` runs in a worker thread."""
        if not self.is_async:
            return await asyncify(self.func)(**kwargs)
        result = self.func(**kwargs)
        if not inspect.isawaitable(result):
            raise TypeError(f"Tool {self.name!r} is marked async but its function returned {type(result).__name__}.")
        return await result
