"""The package's importer seen through importlib, pkgutil and pydoc."""

import importlib
import importlib.util
import pkgutil
import pydoc
import subprocess
import sys

import pytest

import vorl_pipeline


@pytest.mark.parametrize("name", ["vorl_pipeline.missing", "vorl_pipeline.steps.missing"])
def test_missing_submodule_has_no_spec(name):
    assert importlib.util.find_spec(name) is None


def test_pkgutil_lists_native_submodules():
    top = {info.name: info.ispkg for info in pkgutil.iter_modules(vorl_pipeline.__path__)}
    assert {"pipeline": True, "steps": True, "constants": False}.items() <= top.items()
    walked = {info.name: info for info in pkgutil.walk_packages(vorl_pipeline.__path__, "vorl_pipeline.")}
    assert not walked["vorl_pipeline.steps.log_step"].ispkg
    assert walked["vorl_pipeline.steps.step_error_handler"].ispkg
    assert "vorl_pipeline.steps.step_error_handler.raise_step_error_handler" in walked
    for name, info in walked.items():
        assert info.module_finder.find_spec(name).name == name
        assert importlib.import_module(name).__name__ == name


def test_pydoc_shows_package_contents():
    import vorl_pipeline.steps

    text = pydoc.render_doc(vorl_pipeline.steps, renderer=pydoc.plaintext)
    assert "PACKAGE CONTENTS" in text
    assert "log_step" in text and "step_error_handler (package)" in text


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout


def test_installs_beside_a_foreign_finder_of_the_same_name():
    code = (
        "import sys\n"
        "class NativeImporter:\n"
        "    def find_spec(self, *args):\n"
        "        return None\n"
        "sys.meta_path.insert(0, NativeImporter())\n"
        "from vorl_pipeline.pipeline.pipeline import Pipeline\n"
        "print(Pipeline.__module__)\n"
    )
    assert run_python(code).strip() == "vorl_pipeline.pipeline.pipeline"


def test_reloading_the_root_installs_nothing_twice():
    code = (
        "import importlib, sys, vorl_pipeline\n"
        "count = lambda: (len(sys.meta_path), len(sys.path_hooks))\n"
        "before = count()\n"
        "importlib.reload(vorl_pipeline)\n"
        "import vorl_pipeline.steps.log_step\n"
        "print(before == count())\n"
    )
    assert run_python(code).strip() == "True"
