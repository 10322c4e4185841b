"""Building an embedding invoker from a model id.

A provider registers a factory `factory(model_id, credentials, config) -> BaseEMInvoker`, where
`model_id` is a `ModelId`; `build_em_invoker` picks it by the id's provider. The local MiniLM model
is registered as "sentence-transformers/all-MiniLM-L6-v2".
"""

from collections.abc import Callable
from typing import Any

from vorl_inference.em_invoker.em_invoker import BaseEMInvoker
from vorl_inference.schema import ModelId

EMInvokerFactory = Callable[[ModelId, str | dict[str, Any] | None, dict[str, Any] | None], BaseEMInvoker]


def _minilm(model_id: ModelId, credentials: str | dict[str, Any] | None, config: dict[str, Any] | None):
    from vorl_inference.em_invoker.minilm_em_invoker import MODEL_ID, MiniLMEMInvoker

    if str(model_id) != MODEL_ID:
        raise ValueError(f"The sentence-transformers provider serves only {MODEL_ID!r} here, got {str(model_id)!r}.")
    # A local model needs no credentials; `config` holds the invoker's settings (model_dir, expected_sha256).
    return MiniLMEMInvoker(**(config or {}))


_PROVIDERS: dict[str, EMInvokerFactory] = {"sentence-transformers": _minilm}


def register_em_provider(provider: str, factory: EMInvokerFactory) -> None:
    """Make `build_em_invoker` use `factory` for model ids of `provider`."""
    if not callable(factory):
        raise TypeError("factory must be callable.")
    _PROVIDERS[provider] = factory


def build_em_invoker(
    model_id: str | ModelId, credentials: str | dict[str, Any] | None = None, config: dict[str, Any] | None = None
) -> BaseEMInvoker:
    """The embedding invoker of `model_id` ("provider/name" or a `ModelId`)."""
    parsed = model_id if isinstance(model_id, ModelId) else ModelId.from_string(model_id)
    factory = _PROVIDERS.get(parsed.provider)
    if factory is None:
        raise ValueError(
            f"No EM provider registered for model id {str(parsed)!r}. "
            f"Known providers: {sorted(_PROVIDERS)}. Register one with register_em_provider and retry."
        )
    invoker = factory(parsed, credentials, config)
    if not isinstance(invoker, BaseEMInvoker):
        raise TypeError(f"The factory of provider {parsed.provider!r} returned {type(invoker).__name__}, not an EM invoker.")
    return invoker
