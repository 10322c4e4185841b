"""SubgraphStep: nested runs, input and output maps, exclusions, the diagram and failed-step attribution."""

import operator
from typing import Annotated, Optional, TypedDict

import pytest
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.runtime import Runtime
from langgraph.types import interrupt
from pydantic import BaseModel
from vorl_core import RetryConfig

from vorl_pipeline.exceptions import PipelineRuntimeError
from vorl_pipeline.exclusions import ExclusionSet
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.subgraph_step import SubgraphStep
from vorl_pipeline.types import Val


class Func(BasePipelineStep):
    """A step whose update is `func(state, runtime, config)`."""

    def __init__(self, name, func):
        super().__init__(name)
        self.func = func

    async def execute(self, state, runtime, config=None):
        return self.func(state, runtime, config)


def fail(name, error):
    def raise_it(state, runtime, config):
        raise error

    return Func(name, raise_it)


class Outer(TypedDict, total=False):
    query: str
    answer: str
    trail: str


class Inner(TypedDict, total=False):
    question: str
    response: str
    seen: str


class ReducedInner(TypedDict, total=False):
    question: str
    response: str
    seen: Optional[Annotated[list, operator.add]]


def answering():
    return Func("answer", lambda s, r, c: {"response": s["question"].upper()})


@pytest.mark.parametrize("inner_state", [Inner, ReducedInner], ids=["direct", "own-graph"])
async def test_a_nested_pipeline_runs_as_one_node_of_the_parent(inner_state):
    inner = Pipeline([answering()], state_type=inner_state, name="inner")
    nested = SubgraphStep("nested", inner, output_state_map={"answer": "response", "trail": "missing"},
                          input_map={"question": "query"})
    outer = Pipeline([nested], state_type=Outer)
    result = await outer.invoke({"query": "hi", "trail": "kept?"})
    assert result == {"query": "hi", "answer": "HI", "trail": "kept?"}  # the nested run wrote no "missing"
    assert list(outer.graph.nodes) == ["nested"]
    assert nested.output_state_keys == {"answer", "trail"}


async def test_the_nested_run_shares_the_parents_context_and_thread():
    seen = {}

    def record(state, runtime, config):
        seen.update(context=runtime.context, thread_id=config["configurable"]["thread_id"], state=dict(state))
        return {"response": "ok"}

    inner = Pipeline([Func("record", record)], state_type=Inner, name="inner")
    outer = Pipeline([SubgraphStep("nested", inner)], state_type=Inner)
    result = await outer.invoke({"question": "q"}, thread_id="t-1", context={"user": "u"})
    assert seen == {"context": {"user": "u"}, "thread_id": "t-1", "state": {"question": "q"}}
    assert result == {"question": "q", "response": "ok"}


async def test_a_retry_runs_the_whole_nested_pipeline_again():
    runs = []

    def flaky(state, runtime, config):
        runs.append(state.get("response"))
        if len(runs) == 1:
            raise ConnectionError("flaky")
        return {"seen": "second"}

    inner = Pipeline([answering(), Func("flaky", flaky)], state_type=Inner)
    retry = RetryConfig(max_retries=1, base_delay=0, max_delay=0, jitter=False)
    outer = Pipeline([SubgraphStep("nested", inner, retry_config=retry)], state_type=Inner)
    result = await outer.invoke({"question": "q"})
    assert (runs, result["seen"]) == (["Q", "Q"], "second")


class Recorder:
    """Stands in for a nested pipeline: records the call and answers `final`."""

    def __init__(self, final):
        self.final = final
        self.steps = []

    async def _invoke_as_subgraph(self, initial_state, *, context=None, thread_id=None):
        self.call = (initial_state, context, thread_id)
        return self.final


class Model(BaseModel):
    query: str = "q"
    nested: dict = {}


STATE = {"query": "q", "none": None}


@pytest.mark.parametrize(
    "state, input_map, context, config, expected",
    [
        (STATE, None, None, None, (STATE, {}, None)),
        (STATE, [], {"c": 1}, {}, (STATE, {"c": 1}, None)),
        (Model(), None, None, {"configurable": {}}, ({"query": "q", "nested": {}}, {}, None)),
        (STATE, {"a": "query", "b": "none", "c": "c", "d": "absent", "v": Val(None)}, {"c": 2},
         {"configurable": {"thread_id": "t"}}, ({"a": "q", "c": 2, "v": None}, {"c": 2}, "t")),
        (STATE, {"a": "absent"}, None, {"recursion_limit": 3}, ({}, {}, None)),
    ],
    ids=["whole-state", "empty-map", "model-state", "mapped", "all-missing"],
)
async def test_what_reaches_the_nested_pipeline(state, input_map, context, config, expected):
    recorder = Recorder({"response": "r"})
    step = SubgraphStep("s", recorder, input_map=input_map)
    await step.execute(state, Runtime(context=context), config)
    assert recorder.call == expected
    if input_map is None and isinstance(state, dict):
        assert recorder.call[0] is state


@pytest.mark.parametrize("output_map", [None, {}])
async def test_without_an_output_map_the_final_state_is_the_update(output_map):
    final = {"response": "r", "extra": 1}
    step = SubgraphStep("s", Recorder(final), output_state_map=output_map)
    assert await step.execute({}, Runtime()) == final
    assert step.output_state_keys == set()


async def test_a_failed_nested_run_names_the_failed_step():
    inner = Pipeline([answering(), fail("fetch", ValueError("down"))], state_type=Inner, name="inner")
    outer = Pipeline([SubgraphStep("outer", inner, input_map={"question": "query"})], state_type=Outer)
    with pytest.raises(PipelineRuntimeError) as raised:
        await outer.invoke({"query": "hi"})
    assert ("Error in SubgraphStep 'outer' during subgraph execution. Failed step: fetch. "
            "Check the step inputs and configuration, then retry.") in str(raised.value)


async def test_nested_subgraph_steps_name_their_own_child():
    innermost = Pipeline([fail("deep", ValueError("down"))], state_type=Inner, name="innermost")
    middle = Pipeline([SubgraphStep("middle", innermost)], state_type=Inner, name="middle")
    top = SubgraphStep("top", middle)
    with pytest.raises(PipelineRuntimeError) as raised:
        await Pipeline([top], state_type=Inner).invoke({"question": "q"})
    assert "Error in SubgraphStep 'top' during subgraph execution. Failed step: middle." in str(raised.value)


@pytest.fixture
def attributing():
    return SubgraphStep("outer", Pipeline([Func(n, lambda s, r, c: None) for n in ("fetch", "rank")], name="p"))


@pytest.mark.parametrize(
    "text, found",
    [
        ("Error in ComponentStep 'fetch' during execution. Check ...", "fetch"),
        ('Error in ComponentStep: "rank" failed', "rank"),
        ("Error in Some Type 'fetch'", None),
        ("step fetch failed after rank", None),
        ("Error in SubgraphStep 'outer' then Error in X 'rank'", "rank"),
        ("Error in X 'rank' and Error in X 'fetch'", "rank"),
        ("Error in X '\"fetch'", None),
        ("", None),
    ],
    ids=["context-text", "colon-double-quotes", "two-word-type", "plain-name", "foreign-name-skipped",
         "earliest-wins", "second-form-foreign", "empty"],
)
def test_attribution_searches_the_error_context_shape(attributing, text, found):
    assert attributing._find_failed_step_in_error_message(text) == found


def chained(message, cause=None, context=None):
    try:
        try:
            raise context or ValueError("nothing")
        except Exception:
            if cause is None:
                raise ValueError(message)
            raise ValueError(message) from cause
    except ValueError as error:
        return error


@pytest.mark.parametrize(
    "make_error, found",
    [
        (lambda: chained("Error in X 'fetch'", cause=ValueError("Error in X 'rank'")), "fetch"),
        (lambda: chained("plain", cause=ValueError("Error in X 'rank'")), "rank"),
        (lambda: chained("plain", cause=chained("plain", cause=ValueError("Error in X 'fetch'"))), "fetch"),
        (lambda: chained("plain", context=ValueError("Error in X 'rank'")), "rank"),
        (lambda: ValueError(""), None),
    ],
    ids=["own-text", "direct-cause", "deeper-cause", "implicit-context", "nothing"],
)
def test_the_error_context_names_the_failed_nested_step(attributing, make_error, found):
    error = make_error()
    context = attributing._get_error_context(error, {"k": 1})
    assert (context.exception, context.step_name, context.step_type, context.state, context.operation) == (
        error, "outer", "SubgraphStep", {"k": 1}, "subgraph execution")
    assert context.additional_context == f"Failed step: {found or 'unknown'}"


@pytest.mark.parametrize(
    "paths, outer_excluded, inner_excluded",
    [({"outer.inner"}, False, True), ({"outer"}, True, False), ({"other.inner"}, False, False)],
)
def test_exclusions_below_the_step_reach_the_nested_steps(paths, outer_excluded, inner_excluded):
    inner = Func("inner", lambda s, r, c: None)
    step = SubgraphStep("outer", Pipeline([inner]))
    step.apply_exclusions(ExclusionSet(excluded_paths=paths))
    assert (step.is_excluded, inner.is_excluded) == (outer_excluded, inner_excluded)


async def test_an_excluded_nested_step_is_skipped_in_the_run():
    inner = Pipeline([answering(), Func("late", lambda s, r, c: {"response": "late"})], state_type=Inner)
    step = SubgraphStep("outer", inner)
    step.apply_exclusions(ExclusionSet(excluded_paths={"outer.late"}))
    result = await Pipeline([step], state_type=Inner).invoke({"question": "q"})
    assert result["response"] == "Q"


@pytest.mark.parametrize("inner_state", [Inner, ReducedInner], ids=["direct", "own-graph"])
async def test_exclusions_after_a_run_reach_the_nested_pipeline_already_built(inner_state):
    inner = Pipeline([answering(), Func("late", lambda s, r, c: {"response": "late"})], state_type=inner_state)
    outer = Pipeline([SubgraphStep("outer", inner)], state_type=Inner)
    assert (await outer.invoke({"question": "q"}))["response"] == "late"
    outer.exclusions.exclude("outer.late")
    assert (await outer.invoke({"question": "q"}))["response"] == "Q"
    outer.exclusions.include("outer.late")
    assert (await outer.invoke({"question": "q"}))["response"] == "late"


class Asking(TypedDict, total=False):
    question: str
    first: str
    second: str
    count: int


def asking(name, key):
    return Func(name, lambda s, r, c: {key: interrupt(f"{name}?")})


async def test_an_interrupt_inside_the_nested_pipeline_suspends_and_resumes_the_parent():
    runs = []
    counted = Func("count", lambda s, r, c: runs.append("count") or {"count": s.get("count", 0) + 1})
    inner = Pipeline([counted, asking("ask1", "first"), asking("ask2", "second")], state_type=Asking,
                     checkpointer=InMemorySaver())
    outer = Pipeline([SubgraphStep("nested", inner), Func("after", lambda s, r, c: {"question": "done"})],
                     state_type=Asking, checkpointer=InMemorySaver())
    paused = await outer.invoke({"question": "q"}, thread_id="t")
    assert [pending.value for pending in paused["__interrupt__"]] == ["ask1?"]
    assert "first" not in paused and "question" in paused
    paused = await outer.resume("t", "one")
    assert [pending.value for pending in paused["__interrupt__"]] == ["ask2?"]
    done = await outer.resume("t", "two")
    assert {key: done[key] for key in ("question", "first", "second", "count")} == {
        "question": "done", "first": "one", "second": "two", "count": 1}
    assert runs == ["count"] and "__interrupt__" not in done


async def test_an_abandoned_nested_question_gives_way_to_a_new_run():
    inner = Pipeline([asking("ask", "first")], state_type=Asking, checkpointer=InMemorySaver())
    outer = Pipeline([SubgraphStep("nested", inner)], state_type=Asking, checkpointer=InMemorySaver())
    await outer.invoke({"question": "q"}, thread_id="t")
    await outer.invoke({"question": "again"}, thread_id="t")
    assert (await outer.resume("t", "answer"))["first"] == "answer"


async def test_a_checkpointed_nested_pipeline_without_steps_hands_back_its_input():
    outer = Pipeline([SubgraphStep("nested", Pipeline([], state_type=Asking, checkpointer=InMemorySaver()))],
                     state_type=Asking)
    assert await outer.invoke({"question": "q"}) == {"question": "q"}


async def test_an_interrupt_in_a_directly_run_nested_pipeline_reaches_the_parent():
    inner = Pipeline([asking("ask", "first")], state_type=Asking)
    outer = Pipeline([SubgraphStep("nested", inner)], state_type=Asking, checkpointer=InMemorySaver())
    paused = await outer.invoke({"question": "q"}, thread_id="t")
    assert [pending.value for pending in paused["__interrupt__"]] == ["ask?"]
    assert (await outer.resume("t", "yes"))["first"] == "yes"


def named(*names, excluded=()):
    steps = [Func(n, lambda s, r, c: None) for n in names]
    for s in steps:
        s.is_excluded = s.name in excluded
    return steps


@pytest.mark.parametrize(
    "steps, diagram",
    [
        (lambda: [], "graph TD;\nsubgraph outer__subgraph [outer]\nend"),
        (lambda: named("a"), "graph TD;\nsubgraph outer__subgraph [outer]\n    a\nend"),
        (lambda: named("a", "b", "c"),
         "graph TD;\nsubgraph outer__subgraph [outer]\n    a\n    b\n    c\n    a --> b\n    b --> c\nend"),
        (lambda: named("a", "b", "c", excluded={"b"}), "graph TD;\nsubgraph outer__subgraph [outer]\n    a\n    c\nend"),
        (lambda: [SubgraphStep("inner", Pipeline(named("x")))],
         "graph TD;\nsubgraph outer__subgraph [outer]\n    inner\nend\nsubgraph inner__subgraph [inner]\n    x\nend"),
        (lambda: named("a b", "end"),
         'graph TD;\nsubgraph outer__subgraph [outer]\n    node__a_20b["a b"]\n    node__end["end"]\n'
         '    node__a_20b["a b"] --> node__end["end"]\nend'),
    ],
    ids=["empty", "one", "chain", "excluded-cuts-chain", "nested-after-end", "names-as-labels"],
)
def test_mermaid_diagram(steps, diagram):
    assert SubgraphStep("outer", Pipeline(steps())).get_mermaid_diagram() == diagram
