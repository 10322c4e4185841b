"""Each step wired as a node of one graph has a name of its own: two different step objects of one name there are
refused before anything runs, wherever they stand, and so is a step named like a node another step adds beside its
own. Steps that run inline, or in a nested pipeline's own graph, may share a name. The trail is a reducer key,
folded by `operator.add` or by `add_messages`."""

import pytest

from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import if_else, no_op, parallel, subgraph, transform, try_catch, while_do

from support.reducer_trails import names, reducer_state_types


STATE_TYPES = reducer_state_types()


def say(label, ran, name=None):
    """Appends `label` to the trail, and to `ran` when it runs."""

    def run(data):
        ran.append(label)
        return [label]

    return transform(run, output_state="trail", name=name or label)


def expanded(*branches):
    return parallel([list(branch) for branch in branches], squash=False, name="fan")


def nested(state, steps):
    """A pipeline given its steps after construction, so only the walk from the outer pipeline sees them."""
    inner = Pipeline([no_op(name="start")], state_type=state, name="inner")
    for step in steps:
        inner.add_step(step)
    return subgraph(inner, name="sub")


# Two different steps named "dup", wired as nodes of one graph
REFUSED = {
    "two expanded branches": lambda a, b, s: [expanded([a], [b])],
    "later in two expanded branch lists": lambda a, b, s: [expanded([no_op(name="x"), a], [no_op(name="y"), b])],
    "top level and an expanded branch": lambda a, b, s: [a, expanded([b], [no_op(name="c")])],
    "expanded branch and after the parallel": lambda a, b, s: [expanded([a], [no_op(name="c")]), b],
    "top level and a loop body": lambda a, b, s: [a, while_do([b], condition=lambda data: False, name="loop")],
    "one loop body": lambda a, b, s: [while_do([a, b], condition=lambda data: False, name="loop")],
    "expanded branches in a loop body": lambda a, b, s: [
        while_do([expanded([a], [b])], condition=lambda data: False, name="loop")],
    "expanded branches in an if-branch": lambda a, b, s: [
        if_else(lambda data: True, [expanded([a], [b])], no_op(name="n"), name="choose")],
    "top level and an if-branch": lambda a, b, s: [a, if_else(lambda data: True, [b], no_op(name="n"), name="choose")],
    "expanded branches in a nested pipeline": lambda a, b, s: [nested(s, [expanded([a], [b])])],
    "a step and an expanded parallel step": lambda a, b, s: [
        parallel([[a], [no_op(name="x"), parallel([[b], [no_op(name="y")]], squash=False, name="dup")]],
                 squash=False, name="fan")],
}


@pytest.mark.parametrize("layout", REFUSED.values(), ids=REFUSED.keys())
async def test_two_steps_of_one_name_in_one_graph_are_refused_before_they_run(layout):
    state = STATE_TYPES["operator_add"]
    ran = []
    message = ("^Step name 'dup' is used by two different steps or nodes of the graph. Give each step its own name "
               "and retry.$")
    with pytest.raises(PipelineValueError, match=message):
        Pipeline(layout(say("A", ran, "dup"), say("B", ran, "dup"), state), state_type=state)
    pipeline = Pipeline([say("first", ran)], state_type=state)
    for step in layout(say("A", ran, "dup"), say("B", ran, "dup"), state):
        pipeline.add_step(step)
    for _ in range(2):  # a refused walk is not recorded as passed
        with pytest.raises(PipelineValueError, match=message):
            await pipeline.invoke({"trail": []})
    assert ran == []


# Steps of one name that are not two nodes of one graph, and the trail each layout runs
ALLOWED = {
    "squashed branches": (lambda a, b, s: [parallel([[a], [b]], squash=True, name="fan")], ["A", "B"]),
    "one try body": (lambda a, b, s: [try_catch([a, b], name="guarded")], ["A", "B"]),
    "top level and a nested pipeline": (lambda a, b, s: [a, nested(s, [b])], ["A", "B"]),
    "a nesting step and its nested step": (
        lambda a, b, s: [subgraph(Pipeline([b], state_type=s, name="inner"), name="dup")], ["B"]),
    "expanded branches of their own names": (
        lambda a, b, s: [expanded([say("A", [])], [say("B", [])])], ["A", "B"]),
}


@pytest.mark.parametrize("layout, trail", ALLOWED.values(), ids=ALLOWED.keys())
@pytest.mark.parametrize("reducer", list(STATE_TYPES))
async def test_steps_of_one_name_outside_one_graph_build_and_run(layout, trail, reducer, saver):
    state = STATE_TYPES[reducer]
    steps = layout(say("A", [], "dup"), say("B", [], "dup"), state)
    pipeline = Pipeline([say("o", []), *steps, say("z", [])], state_type=state, checkpointer=saver)
    result = await pipeline.invoke({"trail": []}, thread_id="t")
    assert names(result["trail"]) == ["o", *trail, "z"]


def never(data):
    return False


def choose(name, yes=None):
    return if_else(lambda data: True, yes or no_op(name="y"), no_op(name="n"), name=name)


# Where a step named like the node that the step "X" adds beside its own stands, and the name it takes
HELPER_NAMES = {
    "after an if-else": (lambda s, st: [choose("X"), s("X__merge")], "X__merge"),
    "before an if-else": (lambda s, st: [s("X__merge"), choose("X")], "X__merge"),
    "in an if-else branch": (lambda s, st: [choose("X", yes=s("X__merge"))], "X__merge"),
    "after a while-do": (lambda s, st: [while_do([no_op(name="body")], condition=never, name="X"),
                                        s("X__loop_condition")], "X__loop_condition"),
    "in a loop body": (lambda s, st: [while_do([s("X__loop_condition")], condition=never, name="X")],
                       "X__loop_condition"),
    "after an expanded parallel step": (lambda s, st: [
        parallel([[no_op(name="a")], [no_op(name="b")]], squash=False, name="X"), s("X_merger")], "X_merger"),
    "in an expanded branch": (
        lambda s, st: [parallel([[s("X_merger")], [no_op(name="b")]], squash=False, name="X")], "X_merger"),
    "in a nested pipeline": (lambda s, st: [nested(st, [choose("X"), s("X__merge")])], "X__merge"),
}


@pytest.mark.parametrize("layout, taken", HELPER_NAMES.values(), ids=HELPER_NAMES.keys())
async def test_a_step_named_like_a_node_another_step_adds_is_refused_before_it_runs(layout, taken):
    state = STATE_TYPES["operator_add"]
    ran = []
    message = (f"^Step name '{taken}' is the name of a node that step 'X' adds to the graph. Give the step another "
               "name and retry.$")
    with pytest.raises(PipelineValueError, match=message):
        Pipeline(layout(lambda name: say("A", ran, name), state), state_type=state)
    pipeline = Pipeline([say("first", ran)], state_type=state)
    for step in layout(lambda name: say("A", ran, name), state):
        pipeline.add_step(step)
    with pytest.raises(PipelineValueError, match=message):
        await pipeline.invoke({"trail": []})
    assert ran == []


# A step named like a node that a step adds where that node is not in its graph, and the trail each layout runs
HELPER_NAMES_ELSEWHERE = {
    "after a squashed parallel step": (
        lambda s, st: [parallel([[say("A", [])], [say("B", [])]], name="X"), s("X_merger")], ["A", "B", "M"]),
    "in a nested pipeline after an if-else": (lambda s, st: [choose("X"), nested(st, [s("X__merge")])], ["M"]),
}


@pytest.mark.parametrize("layout, trail", HELPER_NAMES_ELSEWHERE.values(), ids=HELPER_NAMES_ELSEWHERE.keys())
@pytest.mark.parametrize("reducer", list(STATE_TYPES))
async def test_a_step_named_like_a_node_outside_its_graph_builds_and_runs(layout, trail, reducer, saver):
    state = STATE_TYPES[reducer]
    pipeline = Pipeline(layout(lambda name: say("M", [], name), state), state_type=state, checkpointer=saver)
    result = await pipeline.invoke({"trail": []}, thread_id="t")
    assert names(result["trail"]) == trail
