"""What each foundation module's namespace holds, and the type aliases read back."""

import importlib
import subprocess
import sys
import typing
from typing import Any

import pytest
from langgraph.types import Command
from pydantic import BaseModel

NAMESPACES = {
    "vorl_pipeline.alias": {
        "TYPE_CHECKING", "Any", "TypeAlias", "Command", "BaseModel", "Group", "Val",
        "PipelineSteps", "PipelineState", "InputMapSpec",
    },
    "vorl_pipeline.exceptions": {
        "BaseError", "BasePipelineError", "PipelineKeyError", "PipelineNotImplementedError",
        "PipelineRuntimeError", "PipelineTypeError", "PipelineValueError", "RouterProviderError",
    },
    "vorl_pipeline.constants": {"StrEnum", "ConfigKeys", "InternalKeys", "StreamMode"},
    "vorl_pipeline.types": {
        "dataclass", "TYPE_CHECKING", "Any", "Callable", "BaseModel", "ConfigDict", "Field",
        "PipelineTypeError", "Cache", "Val", "Group", "PipelineInvocation", "CacheConfig",
    },
    "vorl_pipeline.utils.typing_compat": {"sys", "TypedDict", "is_typeddict"},
    "vorl_pipeline.utils.input_map": {
        "Mapping", "Any", "BaseModel", "PipelineState", "PipelineTypeError", "PipelineValueError",
        "_MISSING", "DOT_NOTATION", "shallow_dump", "resolve_dotted_path", "_resolve_segment",
    },
    "vorl_pipeline.utils.copy": {"copy", "Any", "safe_deepcopy"},
    "vorl_pipeline.observability": {"tracing", "SpanAttributes", "SpanEvents", "get_tracer"},
    "vorl_pipeline.exclusions": {"exclusion_manager", "exclusion_set", "ExclusionManager", "ExclusionSet"},
    "vorl_pipeline.exclusions.exclusion_set": {"BaseModel", "ExclusionSet"},
    "vorl_pipeline.exclusions.exclusion_manager": {"ExclusionSet", "ExclusionManager"},
}

ALL_LISTS = {
    "vorl_pipeline.utils.typing_compat": ["TypedDict", "is_typeddict"],
    "vorl_pipeline.observability": ["get_tracer", "SpanAttributes", "SpanEvents"],
    "vorl_pipeline.exclusions": ["ExclusionSet", "ExclusionManager"],
}

TRACING_NAMES = {
    "_tracer", "_tracer_lock", "_trace_attributes_var", "SpanAttributes", "SpanEvents", "ErrorCategory",
    "get_tracer", "set_span_success", "set_span_error", "get_state_keys", "get_trace_attributes",
    "trace_attributes_context",
}


def public_names(module):
    return {name for name in vars(module) if not (name.startswith("__") and name.endswith("__"))}


@pytest.mark.parametrize("module_name", sorted(NAMESPACES))
def test_module_namespace(module_name):
    module = importlib.import_module(module_name)
    assert public_names(module) == NAMESPACES[module_name]
    assert getattr(module, "__all__", None) == ALL_LISTS.get(module_name)


def test_tracing_namespace():
    from vorl_pipeline import observability
    from vorl_pipeline.observability import tracing

    assert TRACING_NAMES <= public_names(tracing) and not hasattr(tracing, "__all__")
    assert tracing._trace_attributes_var.name == "vorl_pipeline_trace_attributes"
    assert observability.get_tracer is tracing.get_tracer and observability.SpanEvents is tracing.SpanEvents


def test_alias_values():
    from vorl_pipeline import alias
    from vorl_pipeline.types import Group, Val

    assert alias.PipelineSteps == "BasePipelineStep | list[BasePipelineStep]"
    assert typing.get_args(alias.PipelineState) == (dict[str, Any], BaseModel, Command, type(None))
    mapping, listing = typing.get_args(alias.InputMapSpec)
    assert typing.get_origin(mapping) is dict and typing.get_origin(listing) is list
    assert typing.get_args(mapping)[0] is str
    assert typing.get_args(typing.get_args(mapping)[1]) == (str, Val, Group)
    (item,) = typing.get_args(listing)
    assert typing.get_args(item) == (str, dict[str, str], dict[str, Val], dict[str, Group])
    assert alias.__annotations__ == dict.fromkeys(["PipelineSteps", "PipelineState", "InputMapSpec"], typing.TypeAlias)
    assert list(alias.__annotations__) == ["PipelineSteps", "PipelineState", "InputMapSpec"]


def test_typing_compat_gives_the_standard_objects():
    from vorl_pipeline.utils import typing_compat

    assert typing_compat.TypedDict is typing.TypedDict and typing_compat.is_typeddict is typing.is_typeddict


def test_constants():
    from vorl_pipeline.constants import ConfigKeys, InternalKeys, StreamMode

    keys = {k: v for k, v in vars(ConfigKeys).items() if not k.startswith("_")}
    assert keys == {
        "CALLBACKS": "callbacks", "CONFIGURABLE": "configurable", "DEBUG_STATE": "debug_state",
        "MAX_CONCURRENCY": "max_concurrency", "METADATA": "metadata", "RECURSION_LIMIT": "recursion_limit",
        "RUN_ID": "run_id", "RUN_NAME": "run_name", "TAGS": "tags", "THREAD_ID": "thread_id",
    }
    assert all(type(v) is str for v in keys.values())
    assert {k: v for k, v in vars(InternalKeys).items() if not k.startswith("_")} == {"STEP_OUTPUTS": "__step_outputs__"}
    with pytest.raises(TypeError):
        iter(ConfigKeys)
    assert list(StreamMode) == [StreamMode.DEBUG, StreamMode.UPDATES, StreamMode.VALUES]
    assert StreamMode.DEBUG == "debug" and str(StreamMode.DEBUG) == "debug" and f"{StreamMode.VALUES}" == "values"
    assert StreamMode("updates") is StreamMode.UPDATES
    assert StreamMode.__module__ == "vorl_pipeline.constants"


@pytest.mark.parametrize(
    "module_name, loaded",
    [
        ("vorl_pipeline.constants", ["vorl_pipeline.constants"]),
        ("vorl_pipeline.exceptions", ["vorl_pipeline.exceptions"]),
        ("vorl_pipeline.types", ["vorl_pipeline.exceptions", "vorl_pipeline.types"]),
        ("vorl_pipeline.exclusions", [
            "vorl_pipeline.exclusions", "vorl_pipeline.exclusions.exclusion_manager",
            "vorl_pipeline.exclusions.exclusion_set",
        ]),
    ],
)
def test_imports_load_only_what_they_need(module_name, loaded):
    code = f"import sys, {module_name}; print(sorted(m for m in sys.modules if m.startswith('vorl_pipeline.')))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == str(loaded)
