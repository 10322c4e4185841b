"""Embedding-model invokers."""

from vorl_inference.em_invoker.em_invoker import BaseEMInvoker, FunctionEMInvoker

__all__ = ["BaseEMInvoker", "FunctionEMInvoker"]
