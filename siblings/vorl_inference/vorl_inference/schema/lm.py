"""Records of language-model calls: token usage, the model's answer and output transformers."""

from enum import StrEnum
from typing import Any

from pydantic import BaseModel, ConfigDict, Field


class TokenUsage(BaseModel):
    """Tokens a model call consumed."""

    model_config = ConfigDict(frozen=True)

    input_tokens: int = Field(default=0, ge=0)
    output_tokens: int = Field(default=0, ge=0)

    @property
    def total_tokens(self) -> int:
        return self.input_tokens + self.output_tokens

    def __add__(self, other: "TokenUsage") -> "TokenUsage":
        return TokenUsage(
            input_tokens=self.input_tokens + other.input_tokens, output_tokens=self.output_tokens + other.output_tokens
        )


class LMOutput(BaseModel):
    """A language model's answer: its text, the structured form parsed from it, and its usage."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    text: str = ""
    structured_output: Any = None
    token_usage: TokenUsage | None = None


class OutputTransformerType(StrEnum):
    """How an invoker turns the model's text before answering."""

    IDENTITY = "identity"
    JSON = "json"
