"""mypy and basedpyright as a user runs them over a project: their own defaults, the environment's installed
packages, no extra search paths; and the errors they report, by file and line."""

import json
import re
import subprocess
import sys
from collections.abc import Callable, Sequence
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
# mypy analyses every library the programs import (minutes, cold): its cache is kept with the build.
MYPY_CACHE = REPO / "build" / "mypy-cache"
# "file.py:12: error: ..." (mypy) and "  /path/file.py:12:5 - error: ..." (pyright).
_ERROR = re.compile(r"^\s*(?P<path>\S+\.py):(?P<line>\d+)(?::\d+)?(?::| -) error", re.MULTILINE)

Command = Callable[[Path, Sequence[str]], list[str]]


def mypy(folder: Path, files: Sequence[str]) -> list[str]:
    return [sys.executable, "-m", "mypy", "--cache-dir", str(MYPY_CACHE), *files]


def pyright(folder: Path, files: Sequence[str]) -> list[str]:
    # The checker's default mode (basedpyright's own default is stricter than pyright's).
    config = folder / "pyrightconfig.json"
    config.write_text(json.dumps({"typeCheckingMode": "standard"}))
    checker = Path(sys.executable).with_name("basedpyright")
    return [str(checker), "--pythonpath", sys.executable, "--project", str(config), *files]


CHECKERS = [mypy, pyright]



def on_one_worker(command: Command) -> pytest.MarkDecorator:
    """Puts the tests running `command` on one worker of their own (`--dist loadgroup`): there a module's fixture
    runs the checker once, and mypy's first run fills its cache for the others, where runs on several workers at
    once would each analyse every library cold."""
    return pytest.mark.xdist_group(command.__name__)


CHECKER_PARAMS = [pytest.param(command, id=command.__name__, marks=on_one_worker(command)) for command in CHECKERS]


def run(command: Command, folder: Path, files: Sequence[str]) -> subprocess.CompletedProcess[str]:
    return subprocess.run(command(folder, files), cwd=folder, capture_output=True, text=True, timeout=1200)


def error_lines(output: str) -> dict[str, set[int]]:
    """The lines each file (by its name) has errors on."""
    found: dict[str, set[int]] = {}
    for match in _ERROR.finditer(output):
        found.setdefault(Path(match["path"]).name, set()).add(int(match["line"]))
    return found
