"""mypy and pyright, run as a user runs them over a project (their own defaults, the environment's
installed packages, no extra search paths), accept the examples and the programs written the way the
README shows."""

from pathlib import Path

import pytest

from checkers import CHECKER_PARAMS, REPO, run

CHECKED = sorted(str(path) for folder in (REPO / "examples", Path(__file__).parent / "programs")
                 for path in folder.glob("*.py"))


@pytest.mark.parametrize("command", CHECKER_PARAMS)
def test_the_checker_finds_no_error(tmp_path, command):
    done = run(command, tmp_path, CHECKED)
    assert done.returncode == 0, done.stdout + done.stderr
