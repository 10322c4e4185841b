"""Messenger: a component that formats a message and emits it through an event emitter.

A template message names state values in curly braces (`"Found {count} documents"`),
filled with the standard string formatting; `variable_keys` lists the names it uses.
"""

import string
from typing import Any

from vorl_core.event import EventEmitter
from vorl_core.schema.component import Component


class Messenger(Component):
    """Emits one message, plain or filled from state variables."""

    def __init__(self, message: str, is_template: bool = True) -> None:
        if not isinstance(message, str):
            raise TypeError(f"message must be a string, got {type(message).__name__}.")
        self.message = message
        self.is_template = is_template
        self.variable_keys: list[str] = _template_keys(message) if is_template else []

    async def _run(
        self,
        event_emitter: EventEmitter,
        state_variables: dict[str, Any] | None = None,
        emit_kwargs: dict[str, Any] | None = None,
    ) -> str:
        """Format the message, emit it and return the emitted text."""
        if not isinstance(event_emitter, EventEmitter):
            raise TypeError(f"event_emitter must be an EventEmitter, got {type(event_emitter).__name__}.")
        text = self.message.format_map(state_variables or {}) if self.is_template else self.message
        await event_emitter.emit(text, **(emit_kwargs or {}))
        return text


def _template_keys(template: str) -> list[str]:
    """Top-level names a format template refers to, in order of first use."""
    keys: list[str] = []
    for _, field_name, _, _ in string.Formatter().parse(template):
        if not field_name:
            continue
        key = field_name.split(".", 1)[0].split("[", 1)[0]
        if not key or key.isdigit():
            raise ValueError(f"Template placeholder {{{field_name}}} must name a state key.")
        if key not in keys:
            keys.append(key)
    return keys
