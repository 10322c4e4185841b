"""mypy and pyright, run as a user runs them over a project (their own defaults, the environment's
installed packages, no extra search paths), accept the examples and the programs written the way the
README shows."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
CHECKED = sorted(str(path) for folder in (REPO / "examples", Path(__file__).parent / "programs")
                 for path in folder.glob("*.py"))
# mypy analyses every library the programs import (minutes, cold): its cache is kept with the build.
MYPY_CACHE = REPO / "build" / "mypy-cache"


def mypy(folder: Path) -> list[str]:
    return [sys.executable, "-m", "mypy", "--cache-dir", str(MYPY_CACHE), *CHECKED]


def pyright(folder: Path) -> list[str]:
    # The checker's default mode (basedpyright's own default is stricter than pyright's).
    config = folder / "pyrightconfig.json"
    config.write_text(json.dumps({"typeCheckingMode": "standard"}))
    checker = Path(sys.executable).with_name("basedpyright")
    return [str(checker), "--pythonpath", sys.executable, "--project", str(config), *CHECKED]


@pytest.mark.parametrize("command", [mypy, pyright])
def test_the_checker_finds_no_error(tmp_path, command):
    done = subprocess.run(command(tmp_path), cwd=tmp_path, capture_output=True, text=True, timeout=1200)
    assert done.returncode == 0, done.stdout + done.stderr
