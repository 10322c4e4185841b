"""Records of decision-model calls: questions, answers and the call's output."""

from enum import StrEnum
from typing import Any, Self

from pydantic import BaseModel, ConfigDict, Field

from vorl_inference.schema.lm import TokenUsage


class QuestionType(StrEnum):
    """Kinds of question a decision model answers."""

    CHOICE = "choice"


class DMQuestion(BaseModel):
    """One question: instructions and the options (option name to optional description)."""

    model_config = ConfigDict(frozen=True)

    type: QuestionType
    instructions: str
    criteria: dict[str, str | None] = Field(default_factory=dict)

    @classmethod
    def choice(cls, instructions: str, criteria: dict[str, str | None]) -> Self:
        """A question answered by choosing one of the keys of `criteria`."""
        return cls(type=QuestionType.CHOICE, instructions=instructions, criteria=dict(criteria))


class ChoiceAnswer(BaseModel):
    """The answer to a choice question, with the model's confidence and per-option probabilities."""

    choice: str | None = None
    confidence: float | None = None
    probabilities: dict[str, float] = Field(default_factory=dict)


class DMOutput(BaseModel):
    """Answers of one decision-model call, by question key, and its token usage."""

    answers: dict[str, Any] = Field(default_factory=dict)
    token_usage: TokenUsage | None = None
