"""Prompt templates: a system and a user template rendered into chat messages.

Templates use format syntax: `{name}` is a placeholder, `{{` and `}}` stand for
literal braces. Values for placeholders come from the builder's own defaults,
overridden by the values given at rendering; a placeholder without a value is an
error.
"""

import string
from dataclasses import dataclass, field
from typing import Any

from vorl_inference.schema import Attachment, URLAttachment

SYSTEM_ROLE = "system"
USER_ROLE = "user"


@dataclass(frozen=True)
class Message:
    """One chat message: its role and its contents (texts and attachments, in order)."""

    role: str
    contents: tuple[str | Attachment | URLAttachment, ...] = field(default_factory=tuple)


def _placeholders(template: str) -> list[str]:
    names: list[str] = []
    for _, name, _, _ in string.Formatter().parse(template):
        if name is None:
            continue
        if not name.isidentifier():
            raise ValueError(f"Prompt placeholder {{{name}}} must be a plain name.")
        if name not in names:
            names.append(name)
    return names


class PromptBuilder:
    """Renders a system and a user template; extra keywords are default placeholder values."""

    def __init__(self, system_template: str = "", user_template: str = "", **kwargs: Any) -> None:
        for label, template in (("system_template", system_template), ("user_template", user_template)):
            if not isinstance(template, str):
                raise TypeError(f"{label} must be a string, got {type(template).__name__}.")
        if not system_template and not user_template:
            raise ValueError("A prompt needs a system template, a user template or both.")
        self.system_template = system_template
        self.user_template = user_template
        self.default_values: dict[str, Any] = dict(kwargs)
        self.prompt_keys: list[str] = _placeholders(system_template)
        self.prompt_keys += [name for name in _placeholders(user_template) if name not in self.prompt_keys]

    def render(self, **values: Any) -> tuple[str, str]:
        """The system and user texts with every placeholder filled."""
        merged = {**self.default_values, **values}
        missing = [name for name in self.prompt_keys if name not in merged]
        if missing:
            raise ValueError(f"Missing values for prompt placeholders: {', '.join(missing)}.")
        return self.system_template.format_map(merged), self.user_template.format_map(merged)

    def format(self, extra_contents: list[Attachment | URLAttachment] | None = None, **values: Any) -> list[Message]:
        """Chat messages: the system message when its text is not empty, then the user message
        holding the user text and the extra contents."""
        system_text, user_text = self.render(**values)
        messages = [Message(SYSTEM_ROLE, (system_text,))] if system_text else []
        user_contents = ([user_text] if user_text else []) + list(extra_contents or [])
        messages.append(Message(USER_ROLE, tuple(user_contents)))
        return messages
