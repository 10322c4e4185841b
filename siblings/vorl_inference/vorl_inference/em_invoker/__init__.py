"""Embedding-model invokers and the builder that makes one from a model id.

`MiniLMEMInvoker` (module `minilm_em_invoker`) embeds texts offline; it is imported on first use.
"""

from vorl_inference.em_invoker.builder import build_em_invoker, register_em_provider
from vorl_inference.em_invoker.em_invoker import BaseEMInvoker, FunctionEMInvoker

__all__ = ["BaseEMInvoker", "FunctionEMInvoker", "MiniLMEMInvoker", "build_em_invoker", "register_em_provider"]


def __getattr__(name):
    if name == "MiniLMEMInvoker":
        from vorl_inference.em_invoker.minilm_em_invoker import MiniLMEMInvoker

        return MiniLMEMInvoker
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
