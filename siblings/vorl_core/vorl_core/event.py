"""Events and the emitter that delivers them to handlers.

A handler is any callable taking one `Event`; it may be a coroutine function. An
emitter without handlers tests false, so callers can skip building events for it.
"""

import inspect
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from datetime import UTC, datetime
from typing import Any

EventHandler = Callable[["Event"], Any]


@dataclass(frozen=True)
class Event:
    """One emitted event."""

    value: Any
    type: str = "status"
    level: str = "INFO"
    metadata: dict[str, Any] = field(default_factory=dict)
    timestamp: datetime = field(default_factory=lambda: datetime.now(UTC))


class EventEmitter:
    """Delivers events to its handlers, in the order they were given."""

    def __init__(self, handlers: Iterable[EventHandler] = ()) -> None:
        self._handlers: tuple[EventHandler, ...] = tuple(handlers)
        for handler in self._handlers:
            if not callable(handler):
                raise TypeError(f"Event handlers must be callable, got {type(handler).__name__}.")

    @property
    def handlers(self) -> tuple[EventHandler, ...]:
        return self._handlers

    def __bool__(self) -> bool:
        return bool(self._handlers)

    def __repr__(self) -> str:
        return f"EventEmitter(handlers={len(self._handlers)})"

    async def emit(
        self, value: Any, event_type: str = "status", level: str = "INFO", metadata: dict[str, Any] | None = None
    ) -> Event:
        """Build an event and hand it to every handler; a handler's failure propagates."""
        event = Event(value=value, type=event_type, level=level, metadata=dict(metadata or {}))
        for handler in self._handlers:
            outcome = handler(event)
            if inspect.isawaitable(outcome):
                await outcome
        return event
