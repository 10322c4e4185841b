"""Annotations as the text a stub file writes, with the imports that text needs."""

from __future__ import annotations

import builtins
import collections.abc
import enum
import importlib
import sys
import types
import typing

ANY = ("typing", "Any")

# Wrappers whose one argument is rendered inside them as it is.
_QUALIFIERS = {
    typing.ClassVar: "ClassVar",
    typing.Final: "Final",
    typing.Required: "Required",
    typing.NotRequired: "NotRequired",
    typing.ReadOnly: "ReadOnly",
}


class Imports:
    """The names one stub file binds: its own top-level names, and what it imports to spell types.

    A class is written by its simple name, bound with `from module import Name`, unless that name is
    taken (by the stub itself, by another import, or by a member of the class body being written);
    then the module is imported whole and the class is written by its dotted path.
    """

    def __init__(self, module_name: str, own_names: dict[str, tuple[str, str] | None]) -> None:
        self.module_name = module_name
        self.own_names = own_names  # name -> what it re-exports (module, qualname), or None
        self.bound: dict[str, str] = {}  # simple name -> module it is imported from
        self.whole_modules: set[str] = set()

    def name(self, module: str, qualname: str, scope: frozenset[str] = frozenset()) -> str:
        top = qualname.split(".")[0]
        if module == self.module_name or (top not in scope and self.own_names.get(top) == (module, top)):
            return qualname
        if module == "builtins":
            if top in scope or top in self.own_names or top in self.bound:
                self.whole_modules.add("builtins")
                return f"builtins.{qualname}"
            return qualname
        free = top not in scope and top not in self.own_names and not hasattr(builtins, top)
        if free and self.bound.setdefault(top, module) == module:
            return qualname
        self.whole_modules.add(module)
        return f"{module}.{qualname}"

    def lines(self) -> list[str]:
        by_module: dict[str, list[str]] = {}
        for simple, module in self.bound.items():
            by_module.setdefault(module, []).append(simple)
        lines = [f"import {module}" for module in sorted(self.whole_modules)]
        lines += [f"from {module} import {', '.join(sorted(names))}" for module, names in sorted(by_module.items())]
        return lines


def _find(module: str, qualname: str) -> object:
    found: object = sys.modules.get(module) or importlib.import_module(module)
    for part in qualname.split("."):
        found = getattr(found, part)
    return found


def importable_path(obj: object) -> tuple[str, str] | None:
    """(module, qualname) under which `obj` is found again by importing, or None.

    A standard-library object of a private module is named from the public module above it when that
    exports it, as typeshed declares it (`pathlib._local.Path` is `pathlib.Path`).
    """
    module = getattr(obj, "__module__", None)
    qualname = getattr(obj, "__qualname__", None) or getattr(obj, "__name__", None)
    if not isinstance(module, str) or not isinstance(qualname, str) or "<" in qualname:
        return None
    parts = module.split(".")
    public = next((index for index, part in enumerate(parts) if part.startswith("_")), len(parts))
    stdlib = parts[0] in sys.stdlib_module_names
    for candidate in ([".".join(parts[:public])] if stdlib and 0 < public < len(parts) else []) + [module]:
        try:
            if _find(candidate, qualname) is obj:
                return candidate, qualname
        except Exception:
            continue
    return None


class TypeText:
    """Renders runtime annotations as stub text.

    `stubbed` says whether a (module, qualname) is written by the stubs being generated: a class of the
    package that no stub writes (a private one) is rendered as `Any`, as is anything the runtime cannot
    name again (local classes, objects with no importable path).
    """

    def __init__(self, imports: Imports, package) -> None:
        self.imports = imports
        self.namespace_of = package.namespace_of
        self.stubbed = package.stubbed
        self.in_package = package.contains

    def any(self, scope: frozenset[str] = frozenset()) -> str:
        return self.imports.name(*ANY, scope)

    def stubbed_here(self, cls: type) -> bool:
        """Whether `cls` is a class of the package that the generated stubs write."""
        path = importable_path(cls)
        return path is not None and self.in_package(path[0]) and self.stubbed(*path)

    def render(self, annotation: object, scope: frozenset[str] = frozenset(), context: str | None = None) -> str:
        """`context` is the module whose names a string annotation refers to."""
        return _Renderer(self, scope, context).render(annotation)


class _Renderer:
    def __init__(self, owner: TypeText, scope: frozenset[str], context: str | None) -> None:
        self.owner = owner
        self.scope = scope
        self.context = context

    def name(self, module: str, qualname: str) -> str:
        return self.owner.imports.name(module, qualname, self.scope)

    def any(self) -> str:
        return self.name(*ANY)

    def render(self, tp: object) -> str:
        if tp is None or tp is types.NoneType:
            return "None"
        if tp is Ellipsis:
            return "..."
        if isinstance(tp, str):
            return self.forward(tp)
        if isinstance(tp, typing.ForwardRef):
            return self.forward(tp.__forward_arg__)
        if isinstance(tp, typing.TypeVar):
            return self.type_variable(tp)
        if isinstance(tp, types.UnionType) or typing.get_origin(tp) is typing.Union:
            return " | ".join(self.render(arg) for arg in typing.get_args(tp))
        origin = typing.get_origin(tp)
        args = typing.get_args(tp)
        if origin is typing.Generic:  # meaningful only as a base class
            return self.any()
        if origin is typing.Annotated:
            return self.render(args[0])
        if origin is typing.Literal:
            return f"{self.name('typing', 'Literal')}[{', '.join(self.literal(arg) for arg in args)}]"
        if origin is not None and any(origin is form for form in _QUALIFIERS):
            inner = f"[{self.render(args[0])}]" if args else ""
            return self.name("typing", _QUALIFIERS[origin]) + inner
        if origin is collections.abc.Callable:
            return self.callable(args)
        if origin is not None:
            base = self.named(origin)
            if not args:
                return base
            if origin is tuple and args == ((),):
                return f"{base}[()]"
            return f"{base}[{', '.join(self.render(arg) for arg in args)}]"
        if tp is tuple and isinstance(tp, types.GenericAlias):  # tuple[()]
            return "tuple[()]"
        if tp is typing.Any:
            return self.any()
        qualifier = next((text for form, text in _QUALIFIERS.items() if tp is form), None)
        if qualifier is not None:
            return self.name("typing", qualifier)
        if isinstance(tp, type) or isinstance(tp, typing._SpecialForm):
            return self.named(tp)
        if tp is typing.Callable:
            return self.callable(())
        return self.any()

    def named(self, obj: object) -> str:
        if obj is collections.abc.Callable:
            return self.callable(())
        path = importable_path(obj)
        if path is None and isinstance(obj, typing._SpecialForm):
            found = getattr(typing, getattr(obj, "_name", ""), None)
            path = ("typing", obj._name) if found is obj else None
        if path is None or not self.owner.stubbed(*path):
            return self.any()
        return self.name(*path)

    def type_variable(self, var: typing.TypeVar) -> str:
        """A type variable of the module being written (one made natively names `typing` as its module)."""
        home = sys.modules.get(self.owner.imports.module_name)
        if home is not None and vars(home).get(var.__name__) is var:
            return var.__name__
        return self.named(var)

    def callable(self, args: tuple) -> str:
        head = self.name("collections.abc", "Callable")
        if not args:
            return f"{head}[..., {self.any()}]"
        params, result = args[0], args[-1]  # ([parameter types], result), or (..., result)
        if isinstance(params, list):
            rendered = f"[{', '.join(self.render(param) for param in params)}]"
        else:
            rendered = "..."
        return f"{head}[{rendered}, {self.render(result)}]"

    def literal(self, value: object) -> str:
        if isinstance(value, enum.Enum):
            return f"{self.named(type(value))}.{value.name}"
        return repr(value)

    def forward(self, text: str) -> str:
        """A string annotation, resolved in its module's names (or the package's public classes)."""
        try:
            value = eval(text, {}, self.owner.namespace_of(self.context))  # noqa: S307 - our own annotations
        except Exception:
            return self.any()
        return self.any() if isinstance(value, str) else self.render(value)
