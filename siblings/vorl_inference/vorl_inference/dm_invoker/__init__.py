"""Decision-model invokers."""

from vorl_inference.dm_invoker.dm_invoker import BaseDMInvoker, FunctionDMInvoker

__all__ = ["BaseDMInvoker", "FunctionDMInvoker"]
