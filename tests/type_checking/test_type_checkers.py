"""mypy and pyright, run as a user runs them over a project (their own defaults, the environment's
installed packages, no extra search paths), accept the examples and the programs written the way the
README shows."""

import subprocess
import sys
from pathlib import Path

import pytest

from checkers import CHECKER_PARAMS, REPO, on_one_worker, pyright, run

CHECKED = sorted(str(path) for folder in (REPO / "examples", Path(__file__).parent / "programs")
                 for path in folder.glob("*.py"))


@pytest.mark.parametrize("command", CHECKER_PARAMS)
def test_the_checker_finds_no_error(tmp_path, command):
    done = run(command, tmp_path, CHECKED)
    assert done.returncode == 0, done.stdout + done.stderr


@on_one_worker(pyright)
def test_basedpyright_without_a_configuration_finds_every_module_s_source(tmp_path):
    checker = Path(sys.executable).with_name("basedpyright")
    done = subprocess.run([str(checker), "--pythonpath", sys.executable, *CHECKED], cwd=tmp_path,
                          capture_output=True, text=True, timeout=1200)
    unresolved = [line.strip() for line in done.stdout.splitlines() if "could not be resolved from source" in line]
    assert unresolved == []
