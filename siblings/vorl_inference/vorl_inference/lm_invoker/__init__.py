"""Language-model invokers and the builder that makes one from a model id."""

from vorl_inference.lm_invoker.lm_invoker import (
    BaseLMInvoker,
    FunctionLMInvoker,
    InvalidModelOutputError,
    build_lm_invoker,
    register_lm_provider,
)

__all__ = ["BaseLMInvoker", "FunctionLMInvoker", "InvalidModelOutputError", "build_lm_invoker", "register_lm_provider"]
