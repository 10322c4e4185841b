"""Class definitions of a stub: bases, fields and members, from the runtime class."""

from __future__ import annotations

import dataclasses
import enum
import functools
import inspect
import sys
import types
import typing
from pathlib import Path

from functions import def_lines, default_text
from typetext import TypeText

INDENT = "    "

# Methods that the dataclass decorator writes; the stub's decorator stands for them.
_DATACLASS_METHODS = frozenset({
    "__init__", "__repr__", "__eq__", "__hash__", "__setattr__", "__delattr__", "__lt__", "__le__", "__gt__",
    "__ge__", "__getstate__", "__setstate__", "__replace__",
})
_DATACLASS_FLAGS = (("eq", True), ("order", False), ("unsafe_hash", False), ("frozen", False),
                    ("kw_only", False), ("slots", False))
_FUNCTION_TYPES = (types.FunctionType, types.BuiltinFunctionType)

# The lines of one member, given the names of the class body (they shadow module names inside it).
Render = typing.Callable[[frozenset[str]], list[str]]


def is_private(name: str) -> bool:
    return name.startswith("_") and not (name.startswith("__") and name.endswith("__"))


def is_dunder(name: str) -> bool:
    return name.startswith("__") and name.endswith("__")


def is_function(value: object) -> bool:
    """A plain or native function (the package's functions are callable method descriptors)."""
    return isinstance(value, _FUNCTION_TYPES) or (inspect.ismethoddescriptor(value) and hasattr(value, "__signature__"))


@functools.cache
def is_typed_package(module: str) -> bool:
    """Whether the distribution of `module` ships types (a `py.typed` marker in its top-level package)."""
    top = sys.modules.get(module.split(".")[0])
    location = getattr(top, "__file__", None)
    return location is not None and (Path(location).parent / "py.typed").is_file()


def own_annotations(cls: type) -> dict[str, object]:
    annotations = cls.__dict__.get("__annotations__", {})
    if typing.is_typeddict(cls):  # a typed dictionary's annotations hold its bases' keys too
        inherited = {key for base in cls.__orig_bases__ if typing.is_typeddict(base) for key in base.__annotations__}
        return {key: value for key, value in annotations.items() if key not in inherited}
    return dict(annotations)


class ClassWriter:
    def __init__(self, text: TypeText) -> None:
        self.text = text

    def lines(self, cls: type, name: str) -> list[str]:
        fields = self._field_lines(cls)
        members = self._member_lines(cls, set(fields))
        scope = frozenset(fields) | frozenset(members)
        body: list[str] = []
        for member in (*fields, *members):
            rendered = (fields.get(member) or members[member])(scope)
            body.extend(rendered)
        head = f"class {name}{self._bases(cls, scope)}:"
        decorators = self._decorators(cls)
        if not body:
            return [*decorators, f"{head} ..."]
        return [*decorators, head, *(INDENT + line for line in body)]

    # -- head

    def _decorators(self, cls: type) -> list[str]:
        if not dataclasses.is_dataclass(cls) or "__dataclass_fields__" not in cls.__dict__:
            return []
        params = cls.__dict__["__dataclass_params__"]
        flags = [f"{flag}={not default}" for flag, default in _DATACLASS_FLAGS
                 if getattr(params, flag, default) != default]
        decorator = "@" + self.text.imports.name("dataclasses", "dataclass")
        return [decorator + (f"({', '.join(flags)})" if flags else "")]

    def _bases(self, cls: type, scope: frozenset[str]) -> str:
        bases = cls.__dict__.get("__orig_bases__", cls.__bases__)
        rendered = []
        for base in bases:
            if base is typing.TypedDict or base is typing.Generic:
                rendered.append(self.text.imports.name("typing", base.__name__ if base is typing.Generic else "TypedDict"))
            elif base is not object:
                rendered.append(self.text.render(base, context=cls.__module__))
        if typing.is_typeddict(cls) and not cls.__total__:
            rendered.append("total=False")
        metaclass = type(cls)
        derived = max((type(base) for base in cls.__bases__), key=lambda meta: len(meta.__mro__), default=type)
        explicit = metaclass is not derived and metaclass is not type and not typing.is_typeddict(cls)
        if explicit or self._abstract_by_inheritance(cls):
            rendered.append(f"metaclass={self.text.render(metaclass)}")
        return f"({', '.join(rendered)})" if rendered else ""

    @staticmethod
    def _abstract_by_inheritance(cls: type) -> bool:
        """Abstract with none of its abstract methods in its own body: a stub says so by its metaclass."""
        public = {name for name in getattr(cls, "__abstractmethods__", ()) if not is_private(name)}
        return bool(public) and not any(name in cls.__dict__ for name in public)

    # -- fields: annotated names, dataclass and model fields, enum members

    def _field_lines(self, cls: type) -> dict[str, Render]:
        fields: dict[str, Render] = {}
        if isinstance(cls, enum.EnumType):
            for member_name, member in cls.__members__.items():
                if member_name in cls.__dict__ and member.name == member_name:
                    line = f"{member_name} = {default_text(member.value)}"
                    fields[member_name] = lambda _scope, line=line: [line]
            return fields
        annotations = own_annotations(cls)
        defaults = self._defaults(cls)
        required = getattr(cls, "__required_keys__", None)
        for field_name, annotation in annotations.items():
            if is_private(field_name):
                continue
            fields[field_name] = functools.partial(self._field, cls, field_name, annotation,
                                                   field_name in defaults, required)
        return fields

    def _field(self, cls: type, field_name: str, annotation: object, has_default: bool,
               required: frozenset[str] | None, scope: frozenset[str]) -> list[str]:
        rendered = self.text.render(annotation, scope, cls.__module__)
        if required is not None:  # typed dictionary
            wanted = field_name in required
            if wanted != cls.__total__ and typing.get_origin(annotation) not in (typing.Required, typing.NotRequired):
                marker = "Required" if wanted else "NotRequired"
                rendered = f"{self.text.imports.name('typing', marker, scope)}[{rendered}]"
        if not has_default:
            return [f"{field_name}: {rendered}"]
        final = annotation is typing.Final or typing.get_origin(annotation) is typing.Final
        value = default_text(cls.__dict__[field_name]) if final and field_name in cls.__dict__ else "..."
        return [f"{field_name}: {rendered} = {value}"]

    @staticmethod
    def _defaults(cls: type) -> set[str]:
        """Fields the constructor may leave out (dataclass and data-model fields with a default)."""
        if dataclasses.is_dataclass(cls):
            return {field.name for field in dataclasses.fields(cls)
                    if field.default is not dataclasses.MISSING or field.default_factory is not dataclasses.MISSING}
        model_fields = cls.__dict__.get("__pydantic_fields__")
        if model_fields is not None:
            return {name for name, info in model_fields.items() if not info.is_required()}
        return {name for name in own_annotations(cls) if name in cls.__dict__}

    # -- members: methods, properties, class attributes, nested classes

    def _member_lines(self, cls: type, fields: set[str]) -> dict[str, Render]:
        members: dict[str, Render] = {}
        generated = _DATACLASS_METHODS if dataclasses.is_dataclass(cls) else frozenset()
        for name, value in cls.__dict__.items():
            if name in fields or (is_private(name) and not self._subclass_contract(cls, name, value)) or name in generated:
                continue
            render = self._member(cls, name, value)
            if render is not None:
                members[name] = render
        return members

    def _member(self, cls: type, name: str, value: object) -> Render | None:
        text = self.text
        if isinstance(value, (staticmethod, classmethod)):
            func = value.__func__
            decorator = "@staticmethod" if isinstance(value, staticmethod) else "@classmethod"
            bound = isinstance(value, classmethod)
            return lambda scope: def_lines(name, func, text, scope=scope, bound_first=bound,
                                           decorators=(decorator, *self._abstract(func, scope)))
        if is_function(value):
            if is_dunder(name) and not self._written_here(cls, name, value):
                return None
            return lambda scope: def_lines(name, value, text, scope=scope, bound_first=True,
                                           decorators=self._abstract(value, scope))
        if isinstance(value, property):
            return functools.partial(self._property, name, value)
        if isinstance(value, functools.cached_property):
            decorator = "@" + text.imports.name("functools", "cached_property")
            return lambda scope: def_lines(name, value.func, text, scope=scope, bound_first=True, decorators=(decorator,))
        if is_dunder(name) or self._declared_by_base(cls, name):
            return None
        if isinstance(value, type) and value.__qualname__ == f"{cls.__qualname__}.{name}":
            return lambda scope: self.lines(value, name)
        if isinstance(value, type):
            return lambda scope: [f"{name}: type[{text.render(value, scope)}]"]
        if inspect.ismemberdescriptor(value) or inspect.isgetsetdescriptor(value) or value is None:
            return lambda scope: [f"{name}: {text.any(scope)}"]
        return lambda scope: [f"{name}: {text.render(type(value), scope)}"]

    @staticmethod
    def _subclass_contract(cls: type, name: str, value: object) -> bool:
        """A private method that subclasses implement: abstract here, or implementing a base's abstract one
        (the core library's `Component._run`). Without it a type checker takes the class for abstract."""
        if not is_function(value):
            return False
        return getattr(value, "__isabstractmethod__", False) or any(
            name in getattr(base, "__abstractmethods__", ()) for base in cls.__mro__[1:])

    def _declared_by_base(self, cls: type, name: str) -> bool:
        """A class attribute a typed base has too (a data model's `model_config`): the base's declaration holds.

        A base of the package counts (its stub writes the attribute), and one of a package type checkers
        read (PEP 561's `py.typed`); an untyped library's base declares nothing.
        """
        return any(name in vars(base) and (self.text.stubbed_here(base) or is_typed_package(base.__module__))
                   for base in cls.__mro__[1:-1])

    @staticmethod
    def _written_here(cls: type, name: str, value: object) -> bool:
        """A dunder written by the class itself, not copied in from elsewhere (an enum's `__new__`)."""
        return getattr(value, "__qualname__", None) in (f"{cls.__qualname__}.{name}", name)

    def _abstract(self, func: object, scope: frozenset[str]) -> tuple[str, ...]:
        if getattr(func, "__isabstractmethod__", False):
            return ("@" + self.text.imports.name("abc", "abstractmethod", scope),)
        return ()

    def _property(self, name: str, prop: property, scope: frozenset[str]) -> list[str]:
        lines = def_lines(name, prop.fget, self.text, scope=scope, bound_first=True,
                          decorators=("@property", *self._abstract(prop.fget, scope)))
        if prop.fset is not None:
            lines += def_lines(name, prop.fset, self.text, scope=scope, bound_first=True,
                               decorators=(f"@{name}.setter",), returns_none=True)
        if prop.fdel is not None:
            lines += def_lines(name, prop.fdel, self.text, scope=scope, bound_first=True,
                               decorators=(f"@{name}.deleter",), returns_none=True)
        return lines
