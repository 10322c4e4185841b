"""The internals of LangGraph and LangChain the package relies on are still there, under the names it uses: an
upgrade that removes or renames one fails here, naming it."""

import dataclasses
import importlib
import inspect
from typing import TypedDict

import pytest
from langgraph.graph import END, START, StateGraph

from vorl_pipeline.utils._langgraph_internals import ATTRIBUTES, NAMES

CONSTANTS = "langgraph._internal._constants"
# (the package's name, LangGraph's module and the attribute whose value it must equal)
SAME_AS = [
    ("checkpointer_key", CONSTANTS, "CONFIG_KEY_CHECKPOINTER"),
    ("task_id_key", CONSTANTS, "CONFIG_KEY_TASK_ID"),
    ("runtime_key", CONSTANTS, "CONFIG_KEY_RUNTIME"),
    ("scratchpad_key", CONSTANTS, "CONFIG_KEY_SCRATCHPAD"),
    ("resume_map_key", CONSTANTS, "CONFIG_KEY_RESUME_MAP"),
    ("checkpoint_map_key", CONSTANTS, "CONFIG_KEY_CHECKPOINT_MAP"),
    ("error_channel", CONSTANTS, "ERROR"),
    ("error_source_node_channel", CONSTANTS, "ERROR_SOURCE_NODE"),
    ("resume_channel", CONSTANTS, "RESUME"),
]
# the names checked by a test of their own below
CHECKED_APART = {
    "internal_key_prefix", "branch_to_channel_prefix", "interrupt_counter_field", "scratchpad_resume_field",
    "state_snapshot_method",
}


def langgraph_attribute(module, name):
    try:
        return getattr(importlib.import_module(module), name)
    except (ImportError, AttributeError) as error:
        pytest.fail(f"{module}.{name}, which the package uses, is gone: {error}")


def test_every_named_internal_is_checked():
    assert {ours for ours, _, _ in SAME_AS} | CHECKED_APART == set(NAMES)


@pytest.mark.parametrize(("module", "name"), ATTRIBUTES, ids=lambda part: part)
def test_each_attribute_is_still_there(module, name):
    langgraph_attribute(module, name)


@pytest.mark.parametrize(("ours", "module", "name"), SAME_AS, ids=[ours for ours, _, _ in SAME_AS])
def test_each_key_and_channel_is_still_what_langgraph_uses(ours, module, name):
    theirs = langgraph_attribute(module, name)
    assert theirs == NAMES[ours], f"{module}.{name} is now {theirs!r}; the package uses {NAMES[ours]!r}"


def test_langgraph_own_configurable_keys_all_start_with_the_internal_prefix():
    constants = importlib.import_module(CONSTANTS)
    own = {name: value for name, value in vars(constants).items()
           if name.startswith("CONFIG_KEY_") and value.startswith("__")}
    assert own, f"{CONSTANTS} names no CONFIG_KEY_ any more"
    assert {name: value for name, value in own.items() if not value.startswith(NAMES["internal_key_prefix"])} == {}


def test_a_node_reached_by_a_conditional_edge_is_triggered_by_its_branch_channel():
    class State(TypedDict):
        n: int

    graph = StateGraph(State)
    graph.add_node("a", lambda state: {})
    graph.add_node("b", lambda state: {})
    graph.add_edge(START, "a")
    graph.add_conditional_edges("a", lambda state: "b", ["b"])
    graph.add_edge("b", END)
    compiled = graph.compile()
    assert NAMES["branch_to_channel_prefix"] + "b" in compiled.channels
    assert NAMES["branch_to_channel_prefix"] + "b" in compiled.nodes["b"].triggers


def test_the_scratchpad_still_holds_the_interrupt_counter_and_the_answers_taken():
    scratchpad = langgraph_attribute("langgraph._internal._scratchpad", "PregelScratchpad")
    fields = {field.name for field in dataclasses.fields(scratchpad)}
    assert {NAMES["interrupt_counter_field"], NAMES["scratchpad_resume_field"]} <= fields


def test_a_compiled_graph_makes_a_snapshot_of_a_checkpoint_tuple_already_read():
    method = getattr(langgraph_attribute("langgraph.pregel.main", "Pregel"), NAMES["state_snapshot_method"], None)
    assert method is not None, f"Pregel.{NAMES['state_snapshot_method']}, which the package uses, is gone"
    assert {"config", "saved", "saver", "recurse", "live"} <= set(inspect.signature(method).parameters)
