"""Finds Python objects held in plain C++ locals across a `co_await` in a coroutine body.

A suspended native frame shows the GC its parameters, its delegate and its `vp::Local`s; any other
local that owns a Python reference (py::object and its subclasses, py::error_already_set, containers
and structs holding them) is invisible while the frame is suspended, so a cycle through it is never
freed. This tool parses every source file holding a `co_await` with libclang and reports each such
local in scope at an await as `file:function:variable`, and each Python object a coroutine lambda
captures by value as `file:function:[name]`.

    python tools/coroutine_frames.py                    # every coroutine source; exit 1 on a finding
    python tools/coroutine_frames.py src/.../my_step.cpp  # the files given
"""

from __future__ import annotations

import argparse
import concurrent.futures
import functools
import os
import re
import subprocess
import sys
import sysconfig
import tempfile
from dataclasses import dataclass
from pathlib import Path

from clang import cindex

ROOT = Path(__file__).resolve().parent.parent
SOURCES = ROOT / "src"
# Parsed once and handed to every file as a precompiled header.
PREAMBLE = SOURCES / "native" / "bridge.hpp"

CursorKind = cindex.CursorKind
TypeKind = cindex.TypeKind

FUNCTION_KINDS = {
    CursorKind.FUNCTION_DECL,
    CursorKind.CXX_METHOD,
    CursorKind.FUNCTION_TEMPLATE,
    CursorKind.CONSTRUCTOR,
    CursorKind.DESTRUCTOR,
    CursorKind.CONVERSION_FUNCTION,
    CursorKind.LAMBDA_EXPR,
}
# Statements whose extent is the scope of the variables declared directly in them.
SCOPE_KINDS = {
    CursorKind.COMPOUND_STMT,
    CursorKind.FOR_STMT,
    CursorKind.CXX_FOR_RANGE_STMT,
    CursorKind.IF_STMT,
    CursorKind.WHILE_STMT,
    CursorKind.SWITCH_STMT,
    CursorKind.CXX_CATCH_STMT,
}
LOOP_KINDS = {CursorKind.FOR_STMT, CursorKind.CXX_FOR_RANGE_STMT, CursorKind.WHILE_STMT, CursorKind.DO_STMT}
NOT_OWNING = {TypeKind.LVALUEREFERENCE, TypeKind.RVALUEREFERENCE, TypeKind.POINTER, TypeKind.MEMBERPOINTER,
              TypeKind.FUNCTIONPROTO, TypeKind.FUNCTIONNOPROTO}
# Types the frame traverses, and borrowed handles (they own nothing).
FRAME_TRAVERSED = {"vp::FrameLocal"}
BORROWED = {"pybind11::handle"}
OWNING = {"pybind11::object", "pybind11::error_already_set"}
# Dependent types inside templates have no declaration to inspect: judged by their spelling.
OWNING_SPELLING = re.compile(r"\b(?:py|pybind11)::(?!handle\b)[a-z_]+\b(?!\s*[&*])")


@dataclass(frozen=True, order=True)
class Finding:
    file: str
    function: str
    variable: str

    def __str__(self) -> str:
        return f"{self.file}:{self.function}:{self.variable}"


def qualified_name(decl: cindex.Cursor) -> str:
    parts = []
    while decl is not None and decl.kind != CursorKind.TRANSLATION_UNIT:
        if decl.spelling:
            parts.append(decl.spelling)
        decl = decl.semantic_parent
    return "::".join(reversed(parts))


def owns_python(type_: cindex.Type, seen: frozenset[str] = frozenset()) -> bool:
    """Whether a value of this type holds a Python reference the frame does not traverse."""
    canonical = type_.get_canonical()
    if canonical.kind in NOT_OWNING:
        return False
    if canonical.kind != TypeKind.RECORD:
        return canonical.kind in (TypeKind.UNEXPOSED, TypeKind.DEPENDENT) and bool(
            OWNING_SPELLING.search(type_.spelling))
    key = canonical.spelling
    if key in seen:
        return False
    seen = seen | {key}
    decl = canonical.get_declaration()
    name = qualified_name(decl)
    if name in FRAME_TRAVERSED or name in BORROWED:
        return False
    if name in OWNING:
        return True
    for child in decl.get_children():
        if child.kind == CursorKind.CXX_BASE_SPECIFIER:
            if qualified_name(child.type.get_canonical().get_declaration()) in FRAME_TRAVERSED:
                return False
            if owns_python(child.type, seen):
                return True
    for i in range(canonical.get_num_template_arguments()):
        argument = canonical.get_template_argument_type(i)
        if argument.kind != TypeKind.INVALID and owns_python(argument, seen):
            return True
    return any(owns_python(field.type, seen) for field in canonical.get_fields())


def enclosing_scope(parents: list[cindex.Cursor]) -> cindex.Cursor | None:
    for cursor in reversed(parents):
        if cursor.kind in SCOPE_KINDS:
            return cursor
    return None


def function_label(cursor: cindex.Cursor, outer: str, call: cindex.Cursor | None) -> str:
    """A stable name for a function: its qualified name, or for a lambda its enclosing function's
    name and the string literal naming it in the call it is passed to (`def_async("execute", ...)`)."""
    if cursor.kind != CursorKind.LAMBDA_EXPR:
        return qualified_name(cursor)
    label = "<lambda>"
    for argument in call.get_arguments() if call is not None else ():
        first = next(argument.get_tokens(), None)
        if first is not None and first.spelling.startswith('"'):
            label = first.spelling.strip('"')
            break
    return f"{outer}.{label}" if outer else label


def capture_list(lambda_: cindex.Cursor) -> list[list[str]]:
    """The entries of a lambda's capture list, each as its tokens (`[a, &b, c = d]` gives
    [["a"], ["&", "b"], ["c", "=", "d"]])."""
    tokens = [t.spelling for t in lambda_.get_tokens()]
    if not tokens or tokens[0] != "[":
        return []
    entries, entry, depth = [], [], 0
    for token in tokens[1:]:
        if depth == 0 and token == "]":
            break
        if depth == 0 and token == ",":
            entries.append(entry)
            entry = []
            continue
        if token in ("(", "[", "{"):
            depth += 1
        elif token in (")", "]", "}"):
            depth -= 1
        entry.append(token)
    return entries + [entry] if entry else entries


def coroutine_body(function: cindex.Cursor) -> cindex.Cursor | None:
    """The written body of a coroutine: clang wraps it, with the promise and the suspension points it
    adds, in a statement of its own (the body of a plain function is its compound statement)."""
    for child in function.get_children():
        if child.kind == CursorKind.UNEXPOSED_STMT:
            return next((c for c in child.get_children() if c.kind == CursorKind.COMPOUND_STMT), None)
    return None


class Frame:
    """What one coroutine body declares and where it suspends (offsets into its file)."""

    def __init__(self, body: cindex.Cursor):
        self.variables: list[tuple[cindex.Cursor, int, int]] = []  # (variable, live from, scope end)
        self.nested: list[tuple[int, int]] = []  # bodies of functions defined inside it
        self.loops: list[tuple[int, int]] = []
        self.blocks: list[tuple[int, int]] = [(body.extent.start.offset, body.extent.end.offset)]
        self.tokens: list[cindex.Token] = []
        # (offset, the variable it awaits and empties if one, where that variable's name ends)
        self.awaits: list[tuple[int, str | None, int]] = []

    def innermost_block(self, offset: int) -> tuple[int, int]:
        return min((b for b in self.blocks if b[0] <= offset < b[1]), key=lambda b: b[1] - b[0])

    def empty_at(self, variable: cindex.Cursor, offset: int) -> bool:
        """Whether the variable surely holds nothing at the await at `offset`: since it was declared
        without a value, or since an earlier await of it (one that always runs first) emptied it, it is
        not named again, except as `variable = co_await ...` at this await, and no loop brings control
        back to this await without passing that point again."""
        name = variable.spelling
        declared = [t.spelling for t in variable.get_tokens()]
        emptied = [variable.extent.end.offset] if declared and declared[-1] == name else []
        for earlier, operand, operand_end in self.awaits:
            block = self.innermost_block(earlier)
            if operand == name and earlier < offset and block[0] <= offset < block[1]:
                emptied.append(operand_end)
        if not emptied:
            return False
        since = max(emptied)
        if any(since <= start < offset < end for start, end in self.loops):
            return False
        for i, token in enumerate(self.tokens):
            if token.spelling != name or not since <= token.extent.start.offset < offset:
                continue
            assigned_here = (i + 2 < len(self.tokens) and self.tokens[i + 1].spelling == "="
                             and self.tokens[i + 2].extent.start.offset == offset)
            if not assigned_here:
                return False
        return True


class FileScan:
    def __init__(self, path: Path, tu: cindex.TranslationUnit):
        self.path = str(path)
        self.relative = path.relative_to(ROOT).as_posix() if path.is_relative_to(ROOT) else path.name
        self.tu = tu
        self.findings: set[Finding] = set()

    def run(self) -> set[Finding]:
        self.visit(self.tu.cursor, [], "")
        return self.findings

    def in_file(self, location: cindex.SourceLocation) -> bool:
        return location.file is not None and location.file.name == self.path

    def visit(self, cursor: cindex.Cursor, parents: list[cindex.Cursor], outer: str) -> None:
        for child in cursor.get_children():
            if child.location.file is not None and child.location.file.name != self.path:
                continue
            if child.kind in FUNCTION_KINDS:
                call = next((p for p in reversed(parents) if p.kind == CursorKind.CALL_EXPR), None)
                label = function_label(child, outer, call)
                if (body := coroutine_body(child)) is not None:
                    self.check_function(body, label)
                    if child.kind == CursorKind.LAMBDA_EXPR:
                        self.check_captures(child, label)
                self.visit(child, [], label)
            else:
                self.visit(child, parents + [child], outer)

    def check_function(self, body: cindex.Cursor, label: str) -> None:
        frame = Frame(body)
        self.collect(body, [body], frame)
        frame.tokens = list(body.get_tokens())
        frame.awaits = self.await_points(frame.tokens, frame.nested)
        for variable, live_from, scope_end in frame.variables:
            if not owns_python(variable.type):
                continue
            for offset, operand, _ in frame.awaits:
                if live_from < offset < scope_end and operand != variable.spelling and not frame.empty_at(
                        variable, offset):
                    self.findings.add(Finding(self.relative, label, variable.spelling))
                    break

    def check_captures(self, lambda_: cindex.Cursor, label: str) -> None:
        """A coroutine lambda's closure lives outside its frame: a Python object it captures by value
        is invisible to the GC while the coroutine is suspended (reported as `[name]`)."""
        captured = {c.spelling: c for c in lambda_.get_children() if c.kind == CursorKind.VARIABLE_REF}
        for entry in capture_list(lambda_):
            if entry == ["="]:
                self.findings.add(Finding(self.relative, label, "[=]"))
            elif entry and entry[0] not in ("&", "this", "*") and entry[0] in captured:
                if owns_python(captured[entry[0]].type):
                    self.findings.add(Finding(self.relative, label, f"[{entry[0]}]"))

    def collect(self, cursor: cindex.Cursor, parents: list[cindex.Cursor], frame: Frame) -> None:
        for child in cursor.get_children():
            extent = (child.extent.start.offset, child.extent.end.offset)
            if child.kind in FUNCTION_KINDS:
                if self.in_file(child.extent.start) and self.in_file(child.extent.end):  # not one a macro expands to
                    frame.nested.append(extent)
                continue
            if child.kind == CursorKind.VAR_DECL and child.storage_class not in (
                    cindex.StorageClass.STATIC, cindex.StorageClass.EXTERN) and not child.tls_kind.value:
                scope = enclosing_scope(parents)
                if scope is not None:
                    frame.variables.append((child, child.extent.end.offset, scope.extent.end.offset))
            if child.kind in LOOP_KINDS:
                frame.loops.append(extent)
            elif child.kind == CursorKind.COMPOUND_STMT:
                frame.blocks.append(extent)
            self.collect(child, parents + [child], frame)

    def await_points(self, tokens, nested) -> list[tuple[int, str | None, int]]:
        """Each `co_await` of the body (not of a nested lambda), with the variable it awaits when it
        is one: `co_await x` and `co_await std::move(x)` empty `x`, so it holds nothing while suspended."""
        points = []
        for i, token in enumerate(tokens):
            if token.spelling != "co_await":
                continue
            offset = token.extent.start.offset
            if any(start <= offset < end for start, end in nested):
                continue
            following = tokens[i + 1:i + 7]
            rest = [t.spelling for t in following]
            operand, operand_end = None, offset
            if len(rest) >= 2 and rest[1] in (";", ")", ","):
                operand, operand_end = rest[0], following[0].extent.end.offset
            elif rest[:4] == ["std", "::", "move", "("] and len(rest) >= 6 and rest[5] == ")":
                operand, operand_end = rest[4], following[5].extent.end.offset
            points.append((offset, operand, operand_end))
        return points


@functools.cache
def compile_args() -> tuple[str, ...]:
    import numpy
    import pybind11

    gcc_include = subprocess.run(["gcc", "-print-file-name=include"], capture_output=True, text=True,
                                 check=False).stdout.strip()
    args = ["-x", "c++", "-std=c++20", "-fsized-deallocation", f"-I{SOURCES}",
            "-isystem", pybind11.get_include(), "-isystem", numpy.get_include(),
            "-isystem", sysconfig.get_paths()["include"]]
    if gcc_include and os.path.isdir(gcc_include):
        args += ["-isystem", gcc_include]  # stddef.h and friends: the libclang wheel ships no resource headers
    return tuple(args)


def coroutine_sources() -> list[Path]:
    return sorted(p for p in SOURCES.rglob("*") if p.suffix in (".cpp", ".hpp") and "co_await" in p.read_text())


def parse_errors(tu: cindex.TranslationUnit) -> list[str]:
    return [str(d) for d in tu.diagnostics if d.severity >= cindex.Diagnostic.Error]


def scan(paths: list[Path] | None = None) -> set[Finding]:
    paths = coroutine_sources() if paths is None else paths
    index = cindex.Index.create()
    args = list(compile_args())
    with tempfile.TemporaryDirectory() as tmp:
        pch = os.path.join(tmp, "bridge.pch")
        header = index.parse(str(PREAMBLE), args=["-x", "c++-header", *args[2:]])
        if errors := parse_errors(header):
            raise RuntimeError("the bridge headers do not parse:\n" + "\n".join(errors[:10]))
        header.save(pch)

        def parse(path: Path) -> cindex.TranslationUnit:
            own_index = cindex.Index.create()  # one per parse: an index is not shared across threads
            if path.suffix == ".hpp":  # a header may be part of the preamble: parsed on its own
                return own_index.parse(str(path), args=["-x", "c++-header", *args[2:]])
            return own_index.parse(str(path), args=[*args, "-include-pch", pch])

        findings: set[Finding] = set()
        # libclang parses without the GIL: a few files at a time.
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            for path, tu in zip(paths, pool.map(parse, paths)):
                if errors := parse_errors(tu):
                    raise RuntimeError(f"{path} does not parse:\n" + "\n".join(errors[:10]))
                findings |= FileScan(path, tu).run()
    return findings


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="*", type=Path, help="files to scan (default: every coroutine source)")
    options = parser.parse_args(argv)
    findings = scan([p.resolve() for p in options.files] or None)
    for finding in sorted(findings):
        print(finding)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
