"""The utilities package and its exports."""

import subprocess
import sys

import pytest

import vorl_pipeline.utils as utils

EXPORTS = {
    "ErrorContext": "error_handling",
    "HasInputsMixin": "has_inputs_mixin",
    "ValidationError": "error_handling",
    "combine_mermaid_diagrams": "mermaid",
    "create_edge": "graph",
    "create_error_context": "error_handling",
    "execute_callable": "async_utils",
    "execute_sequential_steps": "step_execution",
    "extract_step_diagrams": "mermaid",
    "retry_config_to_langgraph_policy": "retry_converter",
}


def test_export_list():
    assert utils.__all__ == sorted(EXPORTS)
    namespace = {}
    exec("from vorl_pipeline.utils import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(EXPORTS)


@pytest.mark.parametrize(("name", "module"), sorted(EXPORTS.items()))
def test_exports_are_the_defining_objects(name, module):
    defining = __import__(f"vorl_pipeline.utils.{module}", fromlist=[name])
    assert getattr(utils, name) is getattr(defining, name)


def test_a_utility_module_loads_the_utilities_and_no_step_or_pipeline_module():
    code = (
        "import sys, vorl_pipeline.utils.retry_converter;"
        "print(sorted(m for m in sys.modules if m.startswith('vorl_pipeline.')))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    loaded = eval(out)
    expected_utils = {f"vorl_pipeline.utils.{m}" for m in set(EXPORTS.values()) | {"input_map"}}
    assert expected_utils <= set(loaded)
    assert not [m for m in loaded if m.startswith(("vorl_pipeline.steps", "vorl_pipeline.pipeline"))]
    assert not {"vorl_pipeline.utils.schema", "vorl_pipeline.utils.url_validation", "vorl_pipeline.utils.copy"} & set(loaded)
