"""ParallelStep: construction, squashed runs, branch isolation, graph wiring and the diagram."""

import asyncio
import operator
from typing import Annotated, Any, TypedDict

import pytest
from langgraph.graph import START, StateGraph
from langgraph.types import RetryPolicy
from langgraph.runtime import Runtime
from vorl_core import RetryConfig

from concurrency_probe import Probe, unretrieved_task_errors
from vorl_pipeline.exceptions import PipelineRuntimeError, PipelineTypeError, PipelineValueError
from vorl_pipeline.exclusions import ExclusionSet
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import parallel_step
from vorl_pipeline.steps.log_step import LogStep
from vorl_pipeline.steps.parallel_step import ParallelStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.subgraph_step import SubgraphStep
from vorl_pipeline.steps.terminator_step import TerminatorStep
from vorl_pipeline.steps.step_error_handler.fallback_step_error_handler import FallbackStepErrorHandler
from vorl_pipeline.types import Val
from vorl_pipeline.utils.error_handling import ValidationError


class State(TypedDict, total=False):
    query: Any
    docs: Any
    history: Any
    scores: Any
    summary: Any
    a: Any
    b: Any
    c: Any
    d: Any
    e: Any


class Step(BasePipelineStep):
    """Writes `writes` (after `probe.run` when a probe is given) and keeps the state it was handed.

    `reads` and `writes` are what it declares: None for undeclared inputs or opaque outputs.
    """

    def __init__(self, name, writes=None, reads=None, probe=None, seconds=0.0, error=None, **kwargs):
        super().__init__(name, **kwargs)
        self.writes = writes
        self.reads = reads
        self.probe = probe
        self.seconds = seconds
        self.error = error
        self.seen = []

    @property
    def input_state_keys(self):
        return None if self.reads is None else set(self.reads)

    @property
    def output_state_keys(self):
        return None if self.writes is None else set(self.writes)

    async def execute(self, state, runtime, config=None):
        self.seen.append(dict(state))
        if self.probe is not None:
            await self.probe.run(self.name, self.seconds, self.error)
        elif self.error is not None:
            raise self.error
        return dict(self.writes or {})


def excluded(step):
    step.is_excluded = True
    return step


def branches_set_later(branches):
    """A parallel step given `branches` after construction, which refuses a branch that is not a step."""
    step = ParallelStep("p", [])
    step.branches = {str(position): branch for position, branch in enumerate(branches)}
    return step


async def run(*steps, state=None, **kwargs):
    return await Pipeline(list(steps), state_type=State, **kwargs).invoke({} if state is None else state)


# ---- construction -------------------------------------------------------------------------------


def test_branches_are_named_by_position_or_kept_by_name():
    a, b, c = Step("a"), Step("b"), Step("c")
    listed = ParallelStep("p", [a, [b, c]])
    assert listed.branches == {"0": a, "1": [b, c]}
    assert listed._original_branches == listed.branches and listed._original_branches is not listed.branches
    given = {"left": a, "right": [b]}
    named = ParallelStep("p", given)
    assert list(named.branches) == ["left", "right"] and named.branches is not given
    assert ParallelStep("p", []).branches == {} and ParallelStep("p", {}).output_state_keys == set()


@pytest.mark.parametrize("branches", [(Step("a"),), Step("a"), None, "ab"], ids=["tuple", "step", "none", "text"])
def test_branches_must_be_a_list_or_a_dict(branches):
    with pytest.raises(PipelineTypeError, match="^branches must be either list or dict, got a different type."):
        ParallelStep("p", branches)


@pytest.mark.parametrize(
    "input_states, input_map, expected",
    [(["a", "b", "a"], None, {"a": "a", "b": "b"}), (["a"], {"x": "b"}, {"x": "b"}), (["a"], {}, {}), (None, None, {})],
    ids=["identity", "map-wins", "empty-map-wins", "neither"],
)
def test_input_map_comes_from_input_states_only_without_a_map(input_states, input_map, expected):
    assert ParallelStep("p", [], input_states=input_states, input_map=input_map).input_map == expected


@pytest.mark.parametrize(
    "copy_keys, stored", [(None, None), (["a", "a"], frozenset({"a"})), ([], frozenset()), ({"a", "b"}, frozenset("ab"))]
)
def test_copy_keys_are_stored_as_a_frozen_set(copy_keys, stored):
    assert ParallelStep("p", [], copy_keys=copy_keys).copy_keys == stored


@pytest.mark.parametrize("copy_keys", ["abc", b"abc"])
def test_a_single_text_is_no_collection_of_copy_keys(copy_keys):
    with pytest.raises(PipelineTypeError, match="^copy_keys must be a collection of strings, not a single string"):
        ParallelStep("p", [], copy_keys=copy_keys)


@pytest.mark.parametrize(
    "value, error, message",
    [
        (0, PipelineValueError, "max_concurrency must be a positive integer, got 0. Pass a positive integer and retry."),
        (-3, PipelineValueError, "max_concurrency must be a positive integer, got -3. Pass a positive integer and retry."),
        (True, PipelineTypeError, "max_concurrency must be an integer or None, got a value of type bool."),
        (2.5, PipelineTypeError, "max_concurrency must be an integer or None, got a value of type float."),
        ("2", PipelineTypeError, "max_concurrency must be an integer or None, got a value of type str."),
    ],
)
def test_max_concurrency_must_be_a_positive_int(value, error, message):
    with pytest.raises(error) as raised:
        ParallelStep("p", [], max_concurrency=value)
    assert str(raised.value).startswith(message)


@pytest.mark.parametrize("value", [1, 7, None])
def test_max_concurrency_accepts_positive_ints_and_none(value):
    assert ParallelStep("p", [], max_concurrency=value)._max_concurrency == value


class Jump(Step):
    """Stands for a step that may not run in a parallel branch."""


def test_refused_step_types_are_named_with_their_place(monkeypatch):
    monkeypatch.setattr(parallel_step, "NON_PARALLELIZABLE_STEPS", (Jump,))
    jump = Jump("jump")
    with pytest.raises(ValidationError) as raised:
        ParallelStep("p", {"a": [Step("s"), Step("t"), jump], "b": jump, "x": [Step("u"), [jump]]})
    assert str(raised.value) == (
        "Non-parallelizable step(s) 'jump' (Jump) at position 2 in branch 'a', 'jump' (Jump) in branch 'b', "
        "'jump' (Jump) at position 0 in branch 'x[1]' are not allowed in parallel branches. Steps of type Jump "
        "perform operations that cannot be safely executed in parallel. Consider using conditional steps "
        "(if_else, switch, toggle) or restructuring your pipeline."
    )


def test_nested_refused_steps_are_named_with_their_path(monkeypatch):
    inner = ParallelStep("inner", {"deep": [Step("s"), Jump("jump")]})
    monkeypatch.setattr(parallel_step, "NON_PARALLELIZABLE_STEPS", (Jump,))
    with pytest.raises(ValidationError, match=r"^Non-parallelizable step\(s\) 'jump' \(Jump\) at position 1 in branch "
                                              r"'a\.inner' are"):
        ParallelStep("p", {"a": inner})


def a_list_holding_itself():
    branch = [Step("s")]
    branch.append(branch)
    return [branch]


def nested_too_deep():
    step = Step("leaf")
    for level in range(2001):  # the last one holds 2001 levels
        step = ParallelStep(f"p{level}", [step])
    return [step]


@pytest.mark.parametrize(
    "branches, message",
    [
        (a_list_holding_itself, "^A branch list contains itself through its nested steps or pipelines."),
        (nested_too_deep, "^The branches nest steps more than 2000 levels deep \\(at step 'p0'\\). Flatten"),
    ],
    ids=["cycle", "depth"],
)
def test_a_cycle_or_runaway_nesting_in_the_branches_is_refused(branches, message):
    with pytest.raises(PipelineValueError, match=message):
        ParallelStep("p", branches())


def test_go_to_steps_are_refused_once_they_exist():
    goto = pytest.importorskip("vorl_pipeline.steps.goto_step")
    assert parallel_step.NON_PARALLELIZABLE_STEPS == (goto.GoToStep,)


@pytest.mark.parametrize(
    "branches, keys",
    [
        ([Step("a", {"x": 1}), [Step("b", {"y": 1}), Step("c", {"z": 1})]], {"x", "y", "z"}),
        ([Step("a", {"x": 1}), Step("o")], None),
        ([Step("a", {"x": 1}), excluded(Step("o"))], {"x"}),
        ([[Step("a", {"x": 1}), [Step("b", {"y": 1})]]], set()),
        ([], set()),
    ],
    ids=["declared", "opaque", "opaque-excluded", "nested-list", "none"],
)
def test_output_keys_are_the_union_of_the_included_steps(branches, keys):
    assert branches_set_later(branches).output_state_keys == keys


def test_exclusions_drop_whole_branches_and_reach_the_branch_steps():
    a, b, c = Step("a"), Step("b"), Step("c")
    step = ParallelStep("p", {"left": a, "right": [b, c]})
    step.apply_exclusions(ExclusionSet(excluded_paths={"p.left", "p.right.c"}))
    assert step.branches == {"right": [b, c]} and (b.is_excluded, c.is_excluded) == (False, True)
    step.apply_exclusions(ExclusionSet(excluded_paths=set()))
    assert step.branches == {"left": a, "right": [b, c]} and not c.is_excluded
    assert step._exclude_branch(step.branches, "absent") == step.branches


# ---- squashed runs ------------------------------------------------------------------------------


async def test_branches_merge_in_branch_order_whatever_finishes_first():
    probe = Probe()
    branches = [
        Step("slow", {"a": "slow", "d": "slow"}, probe=probe, seconds=0.03),
        [Step("b1", {"b": 1}), Step("b2", {"b": 2, "d": "b2"})],
        Step("fast", {"c": "fast", "d": "fast"}, probe=probe),
    ]
    result = await run(ParallelStep("p", branches), state={"e": "kept"})
    assert result == {"a": "slow", "b": 2, "c": "fast", "d": "fast", "e": "kept"}
    assert probe.finished == ["fast", "slow"]


@pytest.mark.parametrize("bound, most, starts", [(2, 2, ["0", "1", "2", "3", "4"]), (1, 1, ["0", "1", "2", "3", "4"]),
                                                 (None, 5, ["0", "1", "2", "3", "4"])])
async def test_at_most_max_concurrency_branches_run_at_once(bound, most, starts):
    probe = Probe()
    branches = [Step(str(i), {"a": i}, probe=probe, seconds=0.01 * (5 - i)) for i in range(5)]
    result = await run(ParallelStep("p", branches, max_concurrency=bound))
    assert (probe.most_in_flight, probe.started, result["a"]) == (most, starts, 4)


async def test_a_bound_holds_within_one_run_only():
    probe = Probe()
    step = ParallelStep("p", [Step(str(i), {"a": i}, probe=probe, seconds=0.01) for i in range(2)], max_concurrency=2)
    pipeline = Pipeline([step], state_type=State)
    await asyncio.gather(pipeline.invoke({}), pipeline.invoke({}))
    assert probe.most_in_flight == 4


async def test_a_list_branch_runs_its_included_steps_in_order_on_its_own_state():
    first = Step("first", {"a": 1})
    skipped = excluded(Step("skipped", {"a": 99}))

    class Follow(Step):
        async def execute(self, state, runtime, config=None):
            return {"b": state["a"] + 1}

    result = await run(ParallelStep("p", [[first, skipped, Follow("follow")]]), state={"a": 0})
    assert result == {"a": 1, "b": 2}


@pytest.mark.parametrize(
    "branches",
    [[], [excluded(Step("x", {"a": 1}))], [[excluded(Step("x", {"a": 1}))], []], [Step("n"), Step("e", {})], ["text"]],
    ids=["none", "excluded", "excluded-in-list", "no-updates", "not-a-step"],
)
async def test_a_run_without_updates_returns_none(branches):
    assert await branches_set_later(branches).execute({"a": 0}, Runtime()) is None


async def test_branches_see_only_the_mapped_inputs():
    probe = Step("probe", {})
    await run(ParallelStep("p", [probe], input_map={"q": "query", "lit": Val(None)}), state={"query": "x", "docs": [1]})
    assert probe.seen == [{"q": "x", "lit": None}]


async def test_a_missing_input_fails_validation_before_any_branch_runs():
    probe = Step("probe", {})
    step = ParallelStep("enrich", [probe, Step("b"), Step("c")], input_map={"q": "query"})
    with pytest.raises(ValidationError) as raised:
        await run(step)
    assert str(raised.value) == (
        "Error in ParallelStep 'enrich' during state validation. Branches Count: 3. Squashed: True. "
        "Check the step inputs and configuration, then retry."
    )
    assert "query" in str(raised.value.__cause__) and probe.seen == []


async def test_an_expanded_step_run_directly_runs_its_branches():
    inner = ParallelStep("inner", [Step("x", {"a": 1}), Step("y", {"b": 2})], squash=False)
    result = await run(ParallelStep("outer", [inner, Step("z", {"c": 3})]))
    assert result == {"a": 1, "b": 2, "c": 3}


# ---- failures and cancellation ------------------------------------------------------------------


async def test_the_first_failure_cancels_and_awaits_the_other_branches():
    probe = Probe()
    branches = [Step("slow", {"a": 1}, probe=probe, seconds=10), Step("bad", probe=probe, error=KeyError("boom"))]
    with pytest.raises(PipelineRuntimeError):
        await run(ParallelStep("p", branches))
    assert (probe.cancelled, probe.in_flight, probe.finished) == (["slow"], 0, [])


async def test_branches_failing_together_leave_no_error_unread():
    probe = Probe()
    step = ParallelStep("p", [Step(f"bad{i}", probe=probe, seconds=0.01, error=KeyError(i)) for i in range(3)])
    assert await unretrieved_task_errors(lambda: run(step)) == []
    assert probe.in_flight == 0


async def test_branches_that_never_got_a_permit_never_start():
    probe = Probe()
    branches = [Step("bad", probe=probe, error=ValueError("boom"))] + [Step(f"w{i}", probe=probe) for i in range(3)]
    with pytest.raises(PipelineRuntimeError):
        await run(ParallelStep("p", branches, max_concurrency=1))
    assert probe.started == ["bad"]


async def test_cancelling_the_run_cancels_every_running_branch():
    probe = Probe()
    step = ParallelStep("p", [Step(f"w{i}", {"a": i}, probe=probe, seconds=10) for i in range(3)])
    running = asyncio.ensure_future(run(step))
    await probe.wait_started(3)
    running.cancel()
    with pytest.raises(asyncio.CancelledError):
        await running
    assert sorted(probe.cancelled) == ["w0", "w1", "w2"] and probe.in_flight == 0


async def test_a_failing_branch_goes_to_the_steps_error_handler():
    handler = FallbackStepErrorHandler(lambda error, state, runtime, context: {"a": "fallback"})
    result = await run(ParallelStep("p", [Step("bad", error=KeyError("x")), Step("ok", {"b": 1})],
                                    error_handler=handler))
    assert result == {"a": "fallback"}


# ---- branch isolation ---------------------------------------------------------------------------


class Appender(Step):
    """Changes the list under `a` in place and reports what it saw."""

    async def execute(self, state, runtime, config=None):
        state["a"].append(self.name)
        return {self.writes_to: list(state["a"])}

    def __init__(self, name, writes_to):
        super().__init__(name, writes={writes_to: None})
        self.writes_to = writes_to


async def test_undeclared_inputs_copy_the_keys_a_branch_may_write_and_share_the_rest():
    written, unwritten = ["start"], list(range(1000))
    reader = Step("z", {"b": 1})
    result = await run(ParallelStep("p", [Appender("x", "a"), Appender("y", "a"), reader]),
                       state={"a": written, "c": unwritten})
    assert (result["a"], result["b"], written) == (["start", "y"], 1, ["start"])
    (seen,) = reader.seen
    assert seen["c"] is unwritten and seen["a"] is not written


async def test_empty_copy_keys_share_every_value():
    shared = ["start"]
    await run(ParallelStep("p", [Appender("x", "b")], copy_keys=[]), state={"a": shared})
    assert shared == ["start", "x"]


def worked_example(s1_writes=("docs",), s1_reads=("query", "history"), s3_reads=None, s2_reads=("docs",)):
    s1 = Step("s1", writes=dict.fromkeys(s1_writes) if s1_writes is not None else None, reads=s1_reads)
    s2 = Step("s2", writes={"summary": None}, reads=s2_reads)
    s3 = Step("s3", writes={"history": None}, reads=s3_reads)
    return s1, s2, s3


STATE = {"query": ["q"], "docs": ["d"], "history": ["h"], "scores": [1]}
ALL = None


@pytest.mark.parametrize(
    "example, copy_keys, plan",
    [
        ({}, None, {"a": {"history"}, "b": {"docs", "history"}}),
        ({"s3_reads": ("query", "history")}, None, {"a": {"history"}, "b": {"docs", "history"}}),
        ({"s1_writes": None}, None, {"a": ALL, "b": {"query", "docs", "history", "scores"}}),
        ({}, ["docs"], {"a": {"docs"}, "b": {"docs"}}),
        ({"s1_reads": None, "s2_reads": None}, None, {"a": {"docs", "history"}, "b": {"docs", "history"}}),
    ],
    ids=["worked", "all-declared", "s1-opaque", "explicit", "nothing-declared"],
)
def test_the_copy_plan(example, copy_keys, plan):
    s1, s2, s3 = worked_example(**example)
    step = ParallelStep("p", {"a": s1, "b": [s2, s3]}, copy_keys=copy_keys)
    assert step._resolve_copy_plan(STATE) == {name: keys if keys is None else frozenset(keys) for name, keys in plan.items()}


async def test_branch_states_are_narrowed_to_declared_inputs_and_copy_only_what_may_change():
    s1, s2, s3 = worked_example()
    state = dict(STATE)
    await run(ParallelStep("p", {"a": s1, "b": [s2, s3]}), state=state)
    (seen_a,), (seen_b,) = s1.seen, s2.seen
    assert list(seen_a) == ["query", "history"]
    assert seen_a["history"] == state["history"] and seen_a["history"] is not state["history"]
    assert seen_a["query"] is state["query"]
    assert all(seen_b[key] == state[key] and seen_b[key] is not state[key] for key in ("docs", "history"))
    assert seen_b["scores"] is state["scores"]  # no branch writes it


async def test_a_branch_that_declares_all_inputs_shares_the_keys_nobody_writes():
    s1, s2, s3 = worked_example(s3_reads=("query", "history"))
    state = dict(STATE)
    await run(ParallelStep("p", {"a": s1, "b": [s2, s3]}), state=state)
    (seen_b,) = s2.seen
    assert list(seen_b) == ["query", "docs", "history"]
    assert seen_b["query"] is state["query"]
    assert seen_b["docs"] == state["docs"] and seen_b["docs"] is not state["docs"]


def test_the_single_copy_set_unites_the_plan():
    s1, s2, s3 = worked_example(s3_reads=("query", "history"))
    declared = ParallelStep("p", {"a": s1, "b": [s2, s3]})
    assert declared._resolve_copy_keys(STATE) == frozenset({"docs", "history"})
    assert ParallelStep("p", [Step("x", {})])._resolve_copy_keys(STATE) == frozenset()
    assert ParallelStep("p", [Step("x", None)])._resolve_copy_keys(STATE) is None
    assert ParallelStep("p", [], copy_keys=["zz"])._resolve_copy_keys(STATE) == frozenset({"zz"})
    assert ParallelStep("p", [])._resolve_copy_keys(STATE) == frozenset()


# ---- graph wiring -------------------------------------------------------------------------------


def wired(step, previous=("prev",), retry_policy=None):
    graph = StateGraph(State)
    for name in previous:
        if name != START:
            graph.add_node(name, lambda state: None)
    endpoints = step.add_to_graph(graph, list(previous), retry_policy)
    edges = set(graph.edges) | {(tuple(sources), target) for sources, target in graph.waiting_edges}
    return graph, endpoints, edges


def test_squashed_wiring_adds_one_node_with_the_steps_own_policy():
    policy_step = ParallelStep("P", [Step("A"), [Step("B1"), Step("B2")]], retry_config=RetryConfig(max_retries=2))
    graph, endpoints, edges = wired(policy_step)
    assert (list(graph.nodes), endpoints, edges) == (["prev", "P"], ["P"], {("prev", "P")})
    assert graph.nodes["P"].retry_policy == policy_step.retry_policy


@pytest.mark.parametrize("previous", [("prev",), (START,)])
def test_expanded_wiring_fans_out_and_meets_in_the_merger(previous):
    step = ParallelStep("P", {"a": Step("A"), "b": [Step("B1"), Step("B2")]}, squash=False)
    graph, endpoints, edges = wired(step, previous)
    source = previous[0]
    assert [n for n in graph.nodes if n != "prev"] == ["A", "B1", "B2", "P_merger"]
    assert edges == {("B1", "B2"), (source, "A"), (source, "B1"), (("A", "B2"), "P_merger")}
    assert endpoints == ["P_merger"]


def test_expanded_branch_steps_take_the_policy_handed_down():
    own = ParallelStep("P", [Step("A"), Step("B", retry_config=RetryConfig(max_retries=5))], squash=False,
                       retry_config=RetryConfig(max_retries=2))
    graph, _, _ = wired(own)
    assert graph.nodes["A"].retry_policy == own.retry_policy == graph.nodes["B"].retry_policy
    assert graph.nodes["P_merger"].retry_policy is None
    given = RetryPolicy(max_attempts=9)
    graph, _, _ = wired(ParallelStep("Q", [Step("A")], squash=False), retry_policy=given)
    assert graph.nodes["A"].retry_policy == given


def test_expanded_wiring_skips_excluded_steps_and_reuses_existing_nodes():
    reused = Step("R")
    step = ParallelStep("P", [excluded(Step("X")), [excluded(Step("B0")), Step("B1"), excluded(Step("B2")), Step("B3")],
                              [], reused, [Step("C1"), TerminatorStep("T")]], squash=False)
    graph = StateGraph(State)
    for name in ("p1", "p2", "R"):
        graph.add_node(name, lambda state: None)
    assert step.add_to_graph(graph, ["p1", "p2"]) == ["P_merger"]
    edges = set(graph.edges) | {(tuple(sources), target) for sources, target in graph.waiting_edges}
    assert [n for n in graph.nodes if n not in ("p1", "p2", "R")] == ["B1", "B3", "C1", "T", "P_merger"]
    assert edges == {
        ("B1", "B3"), ("C1", "T"), ("T", "__end__"),
        (("p1", "p2"), "B1"), (("p1", "p2"), "R"), (("p1", "p2"), "C1"),
        (("B3", "R"), "P_merger"),
    }


def test_an_expanded_step_with_nothing_to_wire_passes_through():
    step = ParallelStep("P", [excluded(Step("X")), []], squash=False)
    _, endpoints, edges = wired(step)
    assert (endpoints, edges) == (["P_merger"], {("prev", "P_merger")})


def test_a_nested_expanded_step_opens_with_its_own_branch_entries():
    inner = ParallelStep("I", [Step("X"), Step("Y")], squash=False)
    empty = ParallelStep("E", [], squash=False)
    outer = ParallelStep("O", [inner, [empty, Step("Z")], Step("W")], squash=False)
    _, endpoints, edges = wired(outer)
    assert endpoints == ["O_merger"]
    assert edges == {
        ("prev", "X"), ("prev", "Y"), (("X", "Y"), "I_merger"),
        ("prev", "E_merger"), ("E_merger", "Z"),
        ("prev", "W"),
        (("I_merger", "Z", "W"), "O_merger"),
    }


async def test_nested_expanded_steps_run_end_to_end():
    inner = ParallelStep("I", [Step("X", {"a": 1}), Step("Y", {"b": 2})], squash=False)
    outer = ParallelStep("O", [inner, [ParallelStep("E", [], squash=False), Step("Z", {"c": 3})]], squash=False)
    assert await run(outer, Step("after", {"d": 4})) == {"a": 1, "b": 2, "c": 3, "d": 4}


@pytest.mark.parametrize("squash", [True, False], ids=["squashed", "expanded"])
async def test_disjoint_writes_give_the_same_state_in_both_modes(squash):
    step = ParallelStep("P", [Step("a", {"a": 1}), [Step("b", {"b": 2}), Step("c", {"c": 3})], Step("d", {"d": 4})],
                        squash=squash)
    result = await run(Step("before", {"e": 5}), step, Step("after", {"query": "done"}))
    assert result == {"a": 1, "b": 2, "c": 3, "d": 4, "e": 5, "query": "done"}


class Trailed(TypedDict, total=False):
    trail: Annotated[list, operator.add]


class Trail(Step):
    async def execute(self, state, runtime, config=None):
        return {"trail": [self.name]}


async def test_the_expanded_merger_adds_no_update_of_its_own():
    step = ParallelStep("P", [Trail("x"), [Trail("y"), Trail("y2")]], squash=False)
    result = await Pipeline([step, Trail("z")], state_type=Trailed).invoke({"trail": ["start"]})
    assert sorted(result["trail"]) == ["start", "x", "y", "y2", "z"]


# ---- diagram ------------------------------------------------------------------------------------


def test_the_diagram_draws_branches_into_the_merger():
    fan = ParallelStep("fan", [Step("summarise"), [Step("retrieve"), Step("rerank")]])
    assert fan.get_mermaid_diagram() == "\n".join([
        "graph TD;",
        "subgraph fan__subgraph [fan]",
        '    fan_merger["fan_merger"]',
        '    summarise["summarise"]',
        "    summarise --> fan_merger",
        '    retrieve["retrieve"]',
        '    rerank["rerank"]',
        "    retrieve --> rerank",
        "    rerank --> fan_merger",
        "end",
    ])


def test_repeated_names_are_drawn_once():
    a, b = Step("a"), Step("b")
    step = ParallelStep("p", [[a, b, a], [], a, excluded(Step("x"))])
    assert step.get_mermaid_diagram().split("\n")[2:] == [
        '    p_merger["p_merger"]', '    a["a"]', '    b["b"]', "    a --> b", "    b --> a", "    a --> p_merger",
        '    x["x"]', "    x --> p_merger", "end",
    ]


def test_diagram_without_branches_or_when_expanded():
    assert ParallelStep("p", []).get_mermaid_diagram() == (
        'graph TD;\nsubgraph p__subgraph [p]\n    p_merger["p_merger"]\nend')
    assert ParallelStep("p", [Step("a")], squash=False).get_mermaid_diagram() == ""


def test_nested_composite_diagrams_follow_the_end_line():
    nested = SubgraphStep("nested", Pipeline([Step("n1")]))
    lines = ParallelStep("p", [nested, LogStep("log", "hi")]).get_mermaid_diagram().split("\n")
    assert lines[lines.index("end") + 1:] == ["subgraph nested__subgraph [nested]", "    n1", "end"]
    assert '    nested["nested"]' in lines
