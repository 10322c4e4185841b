"""Components that call a model: LM, DM and EM components of the vorl component model.

Each holds its invoker and traces every model call under the name its hook
`_get_trace_component_name` answers (the class name unless a subclass says
otherwise); spans are recorded when OpenTelemetry is installed and a tracer
provider is set.
"""

import contextlib
import logging
from collections.abc import Mapping, Sequence
from typing import Any, ClassVar

import numpy as np

from vorl_core.schema import Component

from vorl_inference.dm_invoker import BaseDMInvoker
from vorl_inference.em_invoker import BaseEMInvoker
from vorl_inference.lm_invoker import BaseLMInvoker
from vorl_inference.prompt_builder import USER_ROLE, Message
from vorl_inference.schema import Attachment, DMOutput, DMQuestion, EMContent, URLAttachment, Vector
from vorl_inference.tracing import model_call_span, spans_may_record

TRACER_NAME = "vorl-inference"
_logger = logging.getLogger(__name__)


def _model_call_span(component_name: str, operation: str) -> contextlib.AbstractContextManager[None]:
    return model_call_span(TRACER_NAME, f"{component_name}.{operation}")


def _require(value: Any, expected: type, label: str) -> None:
    if not isinstance(value, expected):
        raise TypeError(f"{label} must be a {expected.__name__}, got {type(value).__name__}.")


class _ModelComponent(Component):
    def _get_trace_component_name(self) -> str:
        """Name under which this component's model calls are traced."""
        return type(self).__name__


class LMComponent(_ModelComponent):
    """Asks a language model, trying the fallback models in order when a call fails.

    `prompt_vars` names the prompt variables the component fills from its inputs;
    keyword arguments of `_invoke_lm` beyond `text` and `extra_contents` are values for
    the invoker's prompt placeholders.
    """

    prompt_vars: ClassVar[frozenset[str]] = frozenset()

    def __init__(self, lm_invoker: BaseLMInvoker, fallback_lms: list[BaseLMInvoker] | None = None) -> None:
        _require(lm_invoker, BaseLMInvoker, "lm_invoker")
        for fallback in fallback_lms or []:
            _require(fallback, BaseLMInvoker, "Each fallback LM")
        self.lm_invoker = lm_invoker
        self.fallback_lms: list[BaseLMInvoker] = list(fallback_lms or [])

    async def _run(self, text: str = "", extra_contents: list[Any] | None = None, **kwargs: Any) -> Any:
        return await self._invoke_lm(text=text, extra_contents=extra_contents, **kwargs)

    async def _invoke_lm(
        self, text: str = "", extra_contents: list[Attachment | URLAttachment] | None = None, **kwargs: Any
    ) -> Any:
        """The first answer among the invoker and its fallbacks; the last failure when all fail."""
        invokers = [self.lm_invoker, *self.fallback_lms]
        if not spans_may_record():
            return await _first_answer(invokers, text, extra_contents, kwargs)
        with _model_call_span(self._get_trace_component_name(), "invoke_lm"):
            return await _first_answer(invokers, text, extra_contents, kwargs)


async def _first_answer(
    invokers: list[BaseLMInvoker], text: str, extra_contents: list[Any] | None, values: dict[str, Any]
) -> Any:
    for position, invoker in enumerate(invokers):
        try:
            return await invoker.invoke(_messages(invoker, text, extra_contents, values))
        except Exception as error:
            if position == len(invokers) - 1:
                raise
            _logger.warning("LM %s failed (%s); trying the next fallback LM.", invoker.model_id, type(error).__name__)


def _messages(invoker: BaseLMInvoker, text: str, extra_contents: list[Any] | None, values: dict[str, Any]) -> list[Message]:
    if invoker.prompt_builder is not None:
        return invoker.prompt_builder.format(extra_contents, **{"text": text, **values})
    return [Message(USER_ROLE, tuple(([text] if text else []) + list(extra_contents or [])))]


class DMComponent(_ModelComponent):
    """Asks a decision model questions about a state."""

    def __init__(self, dm_invoker: BaseDMInvoker) -> None:
        _require(dm_invoker, BaseDMInvoker, "dm_invoker")
        self.dm_invoker = dm_invoker

    async def _run(
        self, state: Any, questions: Mapping[str, DMQuestion], hyperparameters: dict[str, Any] | None = None
    ) -> DMOutput:
        return await self._invoke_dm(state, questions, hyperparameters=hyperparameters)

    async def _invoke_dm(
        self, state: Any, questions: Mapping[str, DMQuestion], hyperparameters: dict[str, Any] | None = None
    ) -> DMOutput:
        if not spans_may_record():
            return await self.dm_invoker.invoke(state, questions, hyperparameters)
        with _model_call_span(self._get_trace_component_name(), "invoke_dm"):
            return await self.dm_invoker.invoke(state, questions, hyperparameters)


class EMComponent(_ModelComponent):
    """Embeds contents with an embedding model, and compares embeddings by cosine similarity."""

    def __init__(self, em_invoker: BaseEMInvoker) -> None:
        _require(em_invoker, BaseEMInvoker, "em_invoker")
        self.em_invoker = em_invoker

    async def _run(self, contents: EMContent | list[EMContent]) -> Any:
        return await self._invoke_em(contents)

    async def _invoke_em(self, contents: EMContent | list[EMContent]) -> list[float] | list[list[float]]:
        if not spans_may_record():
            return await self.em_invoker.invoke(contents)
        with _model_call_span(self._get_trace_component_name(), "invoke_em"):
            return await self.em_invoker.invoke(contents)

    def _calculate_similarities(self, input_embedding: Vector, vectors: Sequence[Vector]) -> list[float]:
        """The cosine similarity of `input_embedding` with each of `vectors`, in order (0.0 for a zero vector)."""
        query = np.asarray(input_embedding, dtype=np.float64)
        matrix = np.asarray(vectors, dtype=np.float64).reshape(-1, query.shape[0])
        norms = np.linalg.norm(matrix, axis=1) * np.linalg.norm(query)
        products = matrix @ query
        return np.divide(products, norms, out=np.zeros_like(products), where=norms > 0).tolist()
