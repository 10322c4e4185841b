"""Decision-model invokers: a model that answers questions about a state.

A subclass implements `_invoke(state, questions, hyperparameters)` and answers a
`DMOutput` or a mapping of question key to answer.
"""

from abc import ABC, abstractmethod
from collections.abc import Callable, Mapping
from typing import Any

from vorl_inference._calls import call_user_function
from vorl_inference.schema import DMOutput, DMQuestion


class BaseDMInvoker(ABC):
    """One decision model."""

    async def invoke(
        self, state: Any, questions: Mapping[str, DMQuestion], hyperparameters: dict[str, Any] | None = None
    ) -> DMOutput:
        """Ask every question about `state`; answers are keyed like `questions`."""
        if not isinstance(questions, Mapping) or not all(isinstance(q, DMQuestion) for q in questions.values()):
            raise TypeError("questions must map question keys to DMQuestion records.")
        answer = await self._invoke(state, dict(questions), hyperparameters)
        return answer if isinstance(answer, DMOutput) else DMOutput(answers=dict(answer))

    @abstractmethod
    async def _invoke(
        self, state: Any, questions: dict[str, DMQuestion], hyperparameters: dict[str, Any] | None
    ) -> DMOutput | Mapping[str, Any]:
        """Answer the questions."""


class FunctionDMInvoker(BaseDMInvoker):
    """A decision model over a function the caller gives: `func(state, questions, hyperparameters)`."""

    def __init__(self, func: Callable[..., Any]) -> None:
        if not callable(func):
            raise TypeError(f"func must be callable, got {type(func).__name__}.")
        self.func = func

    async def _invoke(self, state, questions, hyperparameters):
        return await call_user_function(self.func, state, questions, hyperparameters)
