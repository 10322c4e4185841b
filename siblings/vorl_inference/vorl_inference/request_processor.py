"""LM request processor: a prompt builder and an LM invoker used together."""

from typing import Any

from vorl_inference.lm_invoker import BaseLMInvoker
from vorl_inference.prompt_builder import PromptBuilder
from vorl_inference.schema import Attachment, URLAttachment


class LMRequestProcessor:
    """Renders the prompt builder's templates and asks the invoker."""

    def __init__(self, lm_invoker: BaseLMInvoker, prompt_builder: PromptBuilder) -> None:
        if not isinstance(lm_invoker, BaseLMInvoker):
            raise TypeError(f"lm_invoker must be a BaseLMInvoker, got {type(lm_invoker).__name__}.")
        if not isinstance(prompt_builder, PromptBuilder):
            raise TypeError(f"prompt_builder must be a PromptBuilder, got {type(prompt_builder).__name__}.")
        self.lm_invoker = lm_invoker
        self.prompt_builder = prompt_builder

    async def process(
        self, text: str = "", extra_contents: list[Attachment | URLAttachment] | None = None, **kwargs: Any
    ) -> Any:
        """The invoker's answer to the rendered prompt; `kwargs` fill further placeholders."""
        messages = self.prompt_builder.format(extra_contents, **{"text": text, **kwargs})
        return await self.lm_invoker.invoke(messages)


class UsesLM:
    """Marks a class that does its work through a language model."""
