"""The stub of one module: which of its names the stub writes, and how."""

from __future__ import annotations

import importlib
import importlib.util
import inspect
import sys
import types
import typing
from collections import ChainMap
from dataclasses import dataclass

from classes import ClassWriter, is_dunder, is_function, is_private
from functions import def_lines
from typetext import Imports, TypeText, importable_path

HEADER = "# Generated from the built extension by tools/stubgen/generate.py; do not edit."
_MISSING = object()


@dataclass(frozen=True)
class Entry:
    """One top-level name of a stub. `kind`: class, def, reexport, alias, typevar or constant."""

    name: str
    kind: str
    value: object = None
    source: tuple[str, str] | None = None  # (module, qualname) a re-export binds


def missing_dependency(error: ImportError, package: str) -> str | None:
    """The module an import failure names when it is a dependency that is not installed (an optional
    extra's library), else None."""
    name = error.name
    if not name or name == package or name.startswith(package + "."):
        return None
    try:
        installed = importlib.util.find_spec(name.split(".")[0]) is not None
    except ImportError:
        installed = False
    return None if installed else name


def is_type_form(value: object) -> bool:
    """A type expression that is not a class: a union, a parametrised generic, a special form."""
    if isinstance(value, (types.UnionType, types.GenericAlias, typing.TypeAliasType)):
        return True
    return type(value).__module__ == "typing" and (hasattr(value, "__origin__") or isinstance(value, typing._SpecialForm))


class Package:
    """What every module's stub may refer to: the modules written and the package's public classes."""

    def __init__(self, root: str, modules: list[types.ModuleType]) -> None:
        self.root = root
        self.names = {module.__name__ for module in modules}
        classes: dict[str, object] = {}
        for module in modules:
            for name, value in vars(module).items():
                if isinstance(value, type) and not is_private(name) and importable_path(value) == (module.__name__, name):
                    classes[name] = value if classes.get(name, value) is value else _MISSING
        self.classes = {name: value for name, value in classes.items() if value is not _MISSING}

    def contains(self, module: str) -> bool:
        return module == self.root or module.startswith(self.root + ".")

    def stubbed(self, module: str, qualname: str) -> bool:
        """Whether a stub names (module, qualname): third-party names always, the package's public ones."""
        if not self.contains(module):
            return True
        return module in self.names and not any(is_private(part) for part in qualname.split("."))

    def namespace_of(self, module: str | None):
        """Names a string annotation of `module` may use: the module's own, then the package's classes."""
        found = sys.modules.get(module) if module else None
        return ChainMap(vars(found), self.classes) if found is not None else self.classes


class ModuleStub:
    def __init__(self, module: types.ModuleType, package: Package) -> None:
        self.module = module
        self.name = module.__name__
        self.package = package
        self.is_package = hasattr(module, "__path__")
        self.all = list(module.__all__) if hasattr(module, "__all__") else None
        self.annotations = vars(module).get("__annotations__", {})

    # -- which names

    def entries(self) -> list[Entry]:
        entries = [entry for name, value in list(vars(self.module).items())
                   if (entry := self._classify(name, value)) is not None]
        written = {entry.name for entry in entries}
        for name, source in sorted(vars(self.module).get("_LAZY_IMPORTS", {}).items()):
            if name not in written and (value := self._lazy_export(name, source)) is not _MISSING:
                entries.append(self._reexport(name, value, source))
        return entries

    def _lazy_export(self, name: str, source: str) -> object:
        """A lazily exported value, or _MISSING when its module needs a library that is not installed."""
        try:
            return getattr(importlib.import_module(source), name)
        except ImportError as error:
            if missing_dependency(error, self.package.root) is None:
                raise
            return _MISSING

    def _classify(self, name: str, value: object) -> Entry | None:
        if inspect.ismodule(value):
            return None
        if is_dunder(name):  # module functions such as __dir__; __getattr__ would make every name Any
            local = is_function(value) and getattr(value, "__module__", None) == self.name
            return Entry(name, "def", value) if local and name != "__getattr__" else None
        exported = self.all is not None and name in self.all
        if is_private(name) and not exported and not isinstance(value, typing.TypeVar):
            return None  # a module's own type variables are written: its annotations use them
        if isinstance(value, type) or is_function(value):
            return self._classify_definition(name, value, exported)
        if self._is_imported(name, value):
            return self._reexport(name, value) if exported else None
        if isinstance(value, typing.TypeVar):
            return Entry(name, "typevar", value)
        if is_type_form(value) or self.annotations.get(name) is typing.TypeAlias:
            return Entry(name, "alias", value)
        source = self._submodule_holding(name, value)
        if source is not None:
            return Entry(name, "reexport", value, (source, name))
        return Entry(name, "constant", value)

    def _classify_definition(self, name: str, value: object, exported: bool) -> Entry | None:
        kind = "class" if isinstance(value, type) else "def"
        path = importable_path(value)
        if path is None:
            return Entry(name, kind, value) if getattr(value, "__module__", None) == self.name else None
        if path == (self.name, name):
            return Entry(name, kind, value)
        from_subtree = self.is_package and path[0].startswith(self.name + ".")
        renamed = path[1] != name  # a second name for a class or function: an alias, part of this module
        if exported or from_subtree or renamed:
            return Entry(name, "reexport", value, path)
        return None

    def _reexport(self, name: str, value: object, module: str | None = None) -> Entry:
        path = importable_path(value) if isinstance(value, type) or is_function(value) else None
        if path is None:
            path = (module or getattr(value, "__module__", None) or self.name, name)
        return Entry(name, "reexport", value, path)

    def _is_imported(self, name: str, value: object) -> bool:
        """A value bound under the same name in the module it says it comes from (`typing.Callable`)."""
        origin = getattr(value, "__module__", None)
        if not isinstance(origin, str) or origin == self.name or origin not in sys.modules:
            return False
        return getattr(sys.modules[origin], name, _MISSING) is value

    def _submodule_holding(self, name: str, value: object) -> str | None:
        """For a package: the first of its modules that holds the same value under the same name."""
        if not self.is_package:
            return None
        prefix = self.name + "."
        for module_name in sorted(self.package.names):
            module = sys.modules.get(module_name)
            if module_name.startswith(prefix) and vars(module).get(name, _MISSING) is value:
                return module_name
        return None

    # -- text

    def text(self) -> str:
        entries = self.entries()
        imports = Imports(self.name, {entry.name: entry.source for entry in entries})
        type_text = TypeText(imports, self.package)
        classes = ClassWriter(type_text)
        blocks: list[list[str]] = []
        reexports: list[str] = []
        for entry in entries:
            if entry.kind == "reexport":
                reexports.append(self._reexport_line(entry, imports))
            elif entry.kind == "class":
                blocks.append(classes.lines(entry.value, entry.name))
            elif entry.kind == "def":
                blocks.append(def_lines(entry.name, entry.value, type_text))
            elif entry.kind == "typevar":
                blocks.append([self._typevar_line(entry, type_text)])
            elif entry.kind == "alias":
                alias = imports.name("typing", "TypeAlias")
                blocks.append([f"{entry.name}: {alias} = {type_text.render(entry.value, context=self.name)}"])
            else:
                blocks.append([f"{entry.name}: {self._constant_type(entry, type_text)}"])
        head = [HEADER, ""]
        if self.all is not None:
            head += ["__all__ = [", *(f"    {name!r}," for name in self.all), "]", ""]
        import_lines = imports.lines() + sorted(reexports)
        if import_lines:
            head += [*import_lines, ""]
        body: list[str] = []
        previous_spaced = False
        for block in blocks:
            spaced = len(block) > 1 or block[0].startswith(("class ", "def ", "async def "))
            if body and (spaced or previous_spaced):
                body.append("")
            body.extend(block)
            previous_spaced = spaced
        return "\n".join(head + body).rstrip("\n") + "\n"

    def _reexport_line(self, entry: Entry, imports: Imports) -> str:
        module, qualname = entry.source
        if module == self.name:
            return f"{entry.name} = {qualname}"
        if "." in qualname:
            return f"{entry.name} = {imports.name(module, qualname)}"
        return f"from {module} import {qualname} as {entry.name}"

    def _typevar_line(self, entry: Entry, text: TypeText) -> str:
        var = entry.value
        args = [repr(var.__name__)]
        args += [text.render(constraint, context=self.name) for constraint in var.__constraints__]
        if var.__bound__ is not None:
            args.append(f"bound={text.render(var.__bound__, context=self.name)}")
        args += [f"{flag}=True" for flag in ("covariant", "contravariant") if getattr(var, f"__{flag}__")]
        return f"{entry.name} = {text.imports.name('typing', 'TypeVar')}({', '.join(args)})"

    def _constant_type(self, entry: Entry, text: TypeText) -> str:
        if entry.name in self.annotations:
            return text.render(self.annotations[entry.name], context=self.name)
        if entry.value is None:
            return text.any()
        return text.render(type(entry.value))
