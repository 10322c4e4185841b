"""Function and method definitions of a stub, from the runtime signature and annotations."""

from __future__ import annotations

import inspect
import math

from typetext import TypeText

_P = inspect.Parameter
_LITERAL_DEFAULTS = (bool, int, float, str, bytes, type(None))
_LONGEST_LITERAL = 60
_LONGEST_LINE = 110  # a longer definition puts one parameter on each line


def default_text(value: object) -> str:
    """A plain literal default as it stands; anything else as `...`."""
    if type(value) not in _LITERAL_DEFAULTS or (isinstance(value, float) and not math.isfinite(value)):
        return "..."
    text = repr(value)
    return text if len(text) <= _LONGEST_LITERAL else "..."


def signature_of(func: object) -> inspect.Signature | None:
    try:
        return inspect.signature(func)
    except (TypeError, ValueError):
        return None


def _parameter(param: inspect.Parameter, text: TypeText, scope: frozenset[str], context: str | None,
               implicit: bool) -> str:
    prefix = {_P.VAR_POSITIONAL: "*", _P.VAR_KEYWORD: "**"}.get(param.kind, "")
    out = prefix + param.name
    if implicit:
        return out
    annotation = text.any(scope) if param.annotation is _P.empty else text.render(param.annotation, scope, context)
    out += f": {annotation}"
    if param.default is not _P.empty:
        out += f" = {default_text(param.default)}"
    return out


def parameters_text(sig: inspect.Signature, text: TypeText, scope: frozenset[str], context: str | None,
                    bound_first: bool) -> list[str]:
    """The parameters, `/` and `*` markers included; `bound_first` leaves the first (self, cls) unannotated."""
    parts: list[str] = []
    params = list(sig.parameters.values())
    for index, param in enumerate(params):
        if param.kind is _P.KEYWORD_ONLY and (index == 0 or params[index - 1].kind not in (_P.KEYWORD_ONLY, _P.VAR_POSITIONAL)):
            parts.append("*")
        parts.append(_parameter(param, text, scope, context, bound_first and index == 0))
        if param.kind is _P.POSITIONAL_ONLY and (index + 1 == len(params) or params[index + 1].kind is not _P.POSITIONAL_ONLY):
            parts.append("/")
    return parts


def return_text(sig: inspect.Signature, text: TypeText, scope: frozenset[str], context: str | None,
                returns_none: bool) -> str:
    if sig.return_annotation is not inspect.Signature.empty:
        return text.render(sig.return_annotation, scope, context)
    return "None" if returns_none else text.any(scope)


def def_lines(name: str, func: object, text: TypeText, *, scope: frozenset[str] = frozenset(),
              bound_first: bool = False, decorators: tuple[str, ...] = (), returns_none: bool = False) -> list[str]:
    """`def name(...) -> ...: ...` (`async def` for a coroutine function), with its decorators; for a function
    with overloads (the inspect signatures of its `__overloads__`), one `@overload` definition of each.

    With no return annotation the result is `Any`, or `None` for `__init__` and when `returns_none`.
    """
    returns_none = returns_none or name == "__init__"
    keyword = "async def" if inspect.iscoroutinefunction(func) else "def"
    overloads = getattr(func, "__overloads__", ())
    if overloads:
        overload = "@" + text.imports.name("typing", "overload", scope)
        return [line for sig in overloads
                for line in _definition(keyword, name, sig, func, text, scope, bound_first, (overload, *decorators),
                                        returns_none)]
    return _definition(keyword, name, signature_of(func), func, text, scope, bound_first, decorators, returns_none)


def _definition(keyword: str, name: str, sig: inspect.Signature | None, func: object, text: TypeText,
                scope: frozenset[str], bound_first: bool, decorators: tuple[str, ...], returns_none: bool) -> list[str]:
    context = getattr(func, "__module__", None)
    if sig is None:
        anything = text.any(scope)
        params = ["self"] if bound_first else []
        params += [f"*args: {anything}", f"**kwargs: {anything}"]
        result = "None" if returns_none else anything
    else:
        params = parameters_text(sig, text, scope, context, bound_first)
        result = return_text(sig, text, scope, context, returns_none)
    line = f"{keyword} {name}({', '.join(params)}) -> {result}: ..."
    if len(line) <= _LONGEST_LINE:
        return [*decorators, line]
    return [*decorators, f"{keyword} {name}(", *(f"    {param}," for param in params), f") -> {result}: ..."]
