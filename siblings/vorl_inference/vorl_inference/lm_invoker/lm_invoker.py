"""Language-model invokers: one model behind a uniform asynchronous call.

A subclass implements `_invoke(messages, **kwargs)` and answers the model's text
or an `LMOutput`. `invoke` applies the configured output transformer: with
`OutputTransformerType.JSON` the answer is the JSON value parsed from the
model's text. An invoker may carry its own prompt (built through `prompt.build`),
which LM components render before invoking.
"""

import json
import re
from abc import ABC, abstractmethod
from collections.abc import Callable
from typing import Any

from vorl_inference._calls import call_user_function
from vorl_inference.exceptions import BaseInvokerError
from vorl_inference.prompt_builder import Message, PromptBuilder
from vorl_inference.schema import LMOutput, OutputTransformerType

OUTPUT_TRANSFORMER_KEY = "output_transformer"
_FENCED_JSON = re.compile(r"^\s*```(?:json)?\s*(.*?)\s*```\s*$", re.DOTALL)


class InvalidModelOutputError(BaseInvokerError):
    """The model's answer could not be turned into the configured output form."""

    default_message = "The model's output could not be transformed."


class PromptAccessor:
    """`invoker.prompt`: builds the invoker's own prompt."""

    def __init__(self, invoker: "BaseLMInvoker") -> None:
        self._invoker = invoker

    def build(
        self, system_template: str = "", user_template: str = "", prompt_builder_kwargs: dict[str, Any] | None = None
    ) -> "BaseLMInvoker":
        """Give the invoker a prompt of these templates and answer the invoker."""
        self._invoker.prompt_builder = PromptBuilder(
            system_template=system_template, user_template=user_template, **(prompt_builder_kwargs or {})
        )
        return self._invoker


class BaseLMInvoker(ABC):
    """One language model, addressed as "provider/model", with its configuration."""

    def __init__(self, model_id: str, config: dict[str, Any] | None = None) -> None:
        if not isinstance(model_id, str) or not model_id:
            raise ValueError("model_id must be a non-empty string.")
        self.model_id = model_id
        self.config: dict[str, Any] = dict(config or {})
        self.output_transformer = OutputTransformerType(
            self.config.get(OUTPUT_TRANSFORMER_KEY, OutputTransformerType.IDENTITY)
        )
        self.prompt_builder: PromptBuilder | None = None

    @property
    def prompt(self) -> PromptAccessor:
        return PromptAccessor(self)

    async def invoke(self, messages: list[Message], **kwargs: Any) -> Any:
        """Ask the model; an `LMOutput`, or the parsed JSON value under the JSON transformer."""
        answer = await self._invoke(messages, **kwargs)
        output = answer if isinstance(answer, LMOutput) else LMOutput(text=str(answer))
        if self.output_transformer is OutputTransformerType.JSON:
            return _parse_json(output.text)
        return output

    @abstractmethod
    async def _invoke(self, messages: list[Message], **kwargs: Any) -> str | LMOutput:
        """Send `messages` to the model and answer its text or output."""

    def __repr__(self) -> str:
        return f"{type(self).__name__}(model_id={self.model_id!r})"


def _parse_json(text: str) -> Any:
    fenced = _FENCED_JSON.match(text)
    try:
        return json.loads(fenced.group(1) if fenced else text)
    except json.JSONDecodeError as error:
        raise InvalidModelOutputError(f"The model's output is not valid JSON: {error}.") from error


class FunctionLMInvoker(BaseLMInvoker):
    """An invoker over a function the caller gives: `func(messages, **kwargs)`, blocking or async."""

    def __init__(self, func: Callable[..., Any], model_id: str = "function/custom", config: dict[str, Any] | None = None):
        if not callable(func):
            raise TypeError(f"func must be callable, got {type(func).__name__}.")
        super().__init__(model_id=model_id, config=config)
        self.func = func

    async def _invoke(self, messages: list[Message], **kwargs: Any) -> str | LMOutput:
        return await call_user_function(self.func, messages, **kwargs)


_PROVIDERS: dict[str, type[BaseLMInvoker]] = {"function": FunctionLMInvoker}


def register_lm_provider(provider: str, invoker_class: type[BaseLMInvoker]) -> None:
    """Make `build_lm_invoker` build `invoker_class` for model ids "provider/...".

    The class is built with `model_id`, `config` and the builder's extra keywords.
    """
    if not isinstance(invoker_class, type) or not issubclass(invoker_class, BaseLMInvoker):
        raise TypeError("invoker_class must be a subclass of BaseLMInvoker.")
    _PROVIDERS[provider] = invoker_class


def build_lm_invoker(model_id: str, config: dict[str, Any] | None = None, **kwargs: Any) -> BaseLMInvoker:
    """The invoker of the provider named before the first "/" of `model_id`."""
    provider = model_id.split("/", 1)[0] if isinstance(model_id, str) else None
    invoker_class = _PROVIDERS.get(provider)
    if invoker_class is None:
        raise ValueError(
            f"No LM provider registered for model id {model_id!r}. "
            f"Known providers: {sorted(_PROVIDERS)}. Register one with register_lm_provider and retry."
        )
    return invoker_class(model_id=model_id, config=config, **kwargs)
