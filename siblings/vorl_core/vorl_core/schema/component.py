"""Component base: an asynchronous unit of work with a declared set of arguments.

A subclass implements the coroutine `_run`; callers await `run(**kwargs)`. The
arguments `_run` declares are published two ways: `input_params`, a data model
whose fields are the arguments (required when they have no default), and the
older `run_profile`, a description of the `_run` signature.
"""

import inspect
from abc import ABC, abstractmethod
from dataclasses import dataclass, field
from enum import StrEnum
from typing import Any, ClassVar

from pydantic import BaseModel, ConfigDict, create_model

EVENT_EMITTER_ARG = "event_emitter"


class ParameterKind(StrEnum):
    """Kinds of a parameter of `_run`, named as in the standard signature model."""

    POSITIONAL_ONLY = "POSITIONAL_ONLY"
    POSITIONAL_OR_KEYWORD = "POSITIONAL_OR_KEYWORD"
    VAR_POSITIONAL = "VAR_POSITIONAL"
    KEYWORD_ONLY = "KEYWORD_ONLY"
    VAR_KEYWORD = "VAR_KEYWORD"


@dataclass(frozen=True)
class ParameterInfo:
    """One parameter: its kind and its default (None when it has none)."""

    kind: ParameterKind
    default: Any = None


@dataclass(frozen=True)
class MethodSignature:
    """The parameters of one method, in declaration order."""

    parameters: dict[str, ParameterInfo] = field(default_factory=dict)


@dataclass(frozen=True)
class ArgUsages:
    """Argument names of a component split into required and optional ones."""

    required: list[str] = field(default_factory=list)
    optional: list[str] = field(default_factory=list)


@dataclass(frozen=True)
class RunProfile:
    """Description of a component's `_run` signature."""

    method_signatures: dict[str, MethodSignature] = field(default_factory=dict)
    arg_usages: ArgUsages = field(default_factory=ArgUsages)


class Component(ABC):
    """Base of components. Subclasses need no constructor call of this base."""

    # Per-class caches, filled on first use; looked up in the class's own namespace.
    _cached_input_params: ClassVar[type[BaseModel] | None] = None
    _cached_run_signature: ClassVar[inspect.Signature | None] = None

    # `*args: Any, **kwargs: Any` lets type checkers accept any parameters of an override (`_run(self,
    # query: str, top_k: int = 3)`); `run` passes keyword arguments only.
    @abstractmethod
    async def _run(self, *args: Any, **kwargs: Any) -> Any:
        """Do the component's work with the validated keyword arguments."""

    async def run(self, **kwargs: Any) -> Any:
        """Check `kwargs` against `_run`'s parameters, then await `_run` with them.

        An `event_emitter` argument that `_run` cannot take is dropped, so callers may
        always offer one.
        """
        signature = _run_signature(type(self))
        if EVENT_EMITTER_ARG in kwargs and not _accepts(signature, EVENT_EMITTER_ARG):
            kwargs = {name: value for name, value in kwargs.items() if name != EVENT_EMITTER_ARG}
        try:
            signature.bind(**kwargs)
        except TypeError as error:
            raise TypeError(
                f"Invalid arguments for {type(self).__name__}.run(): {error}. "
                "Pass the arguments that the component declares and retry."
            ) from None
        return await self._run(**kwargs)

    @property
    def input_params(self) -> type[BaseModel]:
        """Data model of the arguments of `_run`; extra arguments allowed when it takes `**kwargs`."""
        cls = type(self)
        model = cls.__dict__.get("_cached_input_params")
        if model is None:
            model = _build_input_params(cls)
            cls._cached_input_params = model
        return model

    @property
    def run_profile(self) -> RunProfile:
        """Description of the `_run` signature."""
        parameters = _named_parameters(_run_signature(type(self)), include_variadic=True)
        infos = {
            name: ParameterInfo(
                kind=ParameterKind(param.kind.name),
                default=None if param.default is inspect.Parameter.empty else param.default,
            )
            for name, param in parameters.items()
        }
        named = [p for p in parameters.values() if p.kind not in _VARIADIC]
        return RunProfile(
            method_signatures={"_run": MethodSignature(parameters=infos)},
            arg_usages=ArgUsages(
                required=[p.name for p in named if p.default is inspect.Parameter.empty],
                optional=[p.name for p in named if p.default is not inspect.Parameter.empty],
            ),
        )


_VARIADIC = (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD)


def _run_signature(cls: type[Component]) -> inspect.Signature:
    """Signature of `cls._run` without `self`, computed once per class."""
    signature = cls.__dict__.get("_cached_run_signature")
    if signature is None:
        full = inspect.signature(cls._run)
        signature = full.replace(parameters=list(full.parameters.values())[1:])
        cls._cached_run_signature = signature
    return signature


def _named_parameters(signature: inspect.Signature, *, include_variadic: bool) -> dict[str, inspect.Parameter]:
    return {
        name: param
        for name, param in signature.parameters.items()
        if include_variadic or param.kind not in _VARIADIC
    }


def _accepts(signature: inspect.Signature, name: str) -> bool:
    params = signature.parameters
    return (name in params and params[name].kind not in _VARIADIC) or any(
        p.kind is inspect.Parameter.VAR_KEYWORD for p in params.values()
    )


def _build_input_params(cls: type[Component]) -> type[BaseModel]:
    signature = _run_signature(cls)
    takes_extra = any(p.kind is inspect.Parameter.VAR_KEYWORD for p in signature.parameters.values())
    fields = {
        name: (Any, ... if param.default is inspect.Parameter.empty else param.default)
        for name, param in _named_parameters(signature, include_variadic=False).items()
    }
    return create_model(
        f"{cls.__name__}InputParams",
        __config__=ConfigDict(arbitrary_types_allowed=True, extra="allow" if takes_extra else "forbid"),
        **fields,
    )
