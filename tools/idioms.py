"""Finds, in the module sources (everything under src/ but src/native/), the forms that compete with the one way
the package does a job, and the CPython internals that only the bridge may touch; in the bridge's sources too,
the forms no source may use.

Each finding is `file:line: rule: what to use instead`.

    python tools/idioms.py                  # every module source; exit 1 on a finding
    python tools/idioms.py src/.../a.cpp    # the files given
"""

from __future__ import annotations

import argparse
import re
import sys
from collections.abc import Iterable
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SOURCES = ROOT / "src"
BRIDGE = SOURCES / "native"
SUFFIXES = {".cpp", ".hpp"}

# A call's parenthesised arguments, one level of nesting deep.
ARGUMENTS = r"\((?:[^()]|\([^()]*\))*\)"


@dataclass(frozen=True)
class Rule:
    name: str
    pattern: re.Pattern[str]
    advice: str
    # Matched against the code with its string literals kept (else they are blanked out first).
    in_strings: bool = False
    # Files (relative to the repository) where the form is the one way itself.
    home: frozenset[str] = frozenset()
    # Checked in the bridge's sources as well.
    everywhere: bool = False


def rule(name: str, pattern: str, advice: str, in_strings: bool = False, home: Iterable[str] = (),
         everywhere: bool = False) -> Rule:
    return Rule(name, re.compile(pattern), advice, in_strings, frozenset(home), everywhere)


RULES = (
    rule("private-cpython", r"\b_Py[A-Z]\w*", "a private CPython function or type: add a vp:: helper in src/native/"),
    rule("logger-cache", r'"_cache"', "logging.Logger's private level cache: read it in src/native/ only",
         in_strings=True),
    rule("type-definition",
         r"\bPyType_(?:Spec|Slot|FromSpec\w*|FromMetaclass|FromModuleAndSpec|Ready)\b|\bPyTypeObject\s+\w+\s*[={]",
         "a C-API type: define it in src/native/ (classes of modules are made with vp::ClassBuilder)"),
    rule("isinstance", r"\bpy::isinstance\s*\(|\bPyObject_Is(?:Instance|Subclass)\s*\(",
         "vp::isinstance / vp::issubclass"),
    rule("type-name", r"\btype::(?:handle_)?of\s*" + ARGUMENTS + r'\s*\.attr\(\s*(?:VP_STR\(\s*)?"__name__"',
         "vp::type_name", in_strings=True),
    rule("except-exception",
         r"\bPyErr_GivenExceptionMatches\s*\([^;]*\bPyExc_Exception\b"
         r"|\bPyErr_ExceptionMatches\s*\(\s*PyExc_Exception\s*\)|\.matches\(\s*PyExc_Exception\s*\)",
         "vp::catch_exception (or vp::is_exception)"),
    rule("raw-call", r"\bPyObject_(?:Call\w*|Vectorcall\w*)\s*\(",
         "a pybind11 call, or on a hot path vp::call / vp::call_method / vp::call_unpacked (native/calls.hpp)"),
    rule("old-call-helpers",
         r'\bvorl::calls\b|"vorl_pipeline/utils/vectorcall\.hpp"',
         "the vp:: call helpers of native/calls.hpp", in_strings=True),
    rule("argument-refusal", r',\s*not\s*"\s*\+|\brefuse_argument\b', "vorl::arguments::refuse (utils/argument_checks.hpp)",
         in_strings=True, home={"src/vorl_pipeline/utils/argument_checks.hpp"}),
    rule("bridge-namespace", r"\bnamespace\s+vp\b(?!\s*=)", "a namespace of the package (vorl::...): vp is the bridge's"),
    rule("catch-all", r"\bcatch\s*\(\s*\.\.\.\s*\)",
         "VP_CATCH_ALL (native/thread_exit.hpp), which lets the unwinding of a thread the runtime ends pass",
         home={"src/native/thread_exit.hpp"}, everywhere=True),
)



@dataclass(frozen=True, order=True)
class Finding:
    file: str
    line: int
    rule: str
    advice: str

    def __str__(self) -> str:
        return f"{self.file}:{self.line}: {self.rule}: {self.advice}"


LEXEME = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"(?P<delimiter>[^(\s]*)\(.*?\)(?P=delimiter)"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
    re.S)


def without_comments(text: str, keep_strings: bool) -> str:
    """The source with comments (and, unless kept, the contents of literals) made blank, lines kept in place."""

    def blank(match: re.Match[str]) -> str:
        lexeme = match.group(0)
        comment = lexeme.startswith(("//", "/*"))
        if keep_strings and not comment:
            return lexeme
        spaces = re.sub(r"[^\n]", " ", lexeme)
        return spaces if comment else '"' + spaces[1:-1] + '"'

    return LEXEME.sub(blank, text)


def relative(path: Path) -> str:
    resolved = path.resolve()
    return resolved.relative_to(ROOT).as_posix() if resolved.is_relative_to(ROOT) else resolved.as_posix()


def sources() -> list[Path]:
    return sorted(p for p in SOURCES.rglob("*") if p.suffix in SUFFIXES)


def scan_file(path: Path) -> list[Finding]:
    text = path.read_text()
    name = relative(path)
    in_bridge = BRIDGE in path.resolve().parents
    views = {keep: without_comments(text, keep) for keep in (False, True)}
    found = []
    for checked in RULES:
        if name in checked.home or (in_bridge and not checked.everywhere):
            continue
        view = views[checked.in_strings]
        for match in checked.pattern.finditer(view):
            found.append(Finding(name, view.count("\n", 0, match.start()) + 1, checked.name, checked.advice))
    return found


def scan(paths: Iterable[Path] | None = None) -> list[Finding]:
    """The findings in `paths`, or in every source."""
    files = sources() if paths is None else [Path(p) for p in paths]
    return sorted(finding for path in files for finding in scan_file(path))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="*", type=Path)
    args = parser.parse_args()
    findings = scan(args.files or None)
    for finding in findings:
        print(finding)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
