"""BaseCompositeStep and BranchingStep through small test-only subclasses."""

import importlib
import operator
from typing import Annotated, TypedDict

import pytest
from langgraph.graph import START, StateGraph
from langgraph.runtime import Runtime
from langgraph.types import RetryPolicy

from step_graphs import run_steps
from vorl_pipeline.exceptions import PipelineNotImplementedError, PipelineRuntimeError
from vorl_pipeline.exclusions.exclusion_set import ExclusionSet
from vorl_pipeline.steps.branching_step import BranchingStep
from vorl_pipeline.steps.composite_step import BaseCompositeStep
from vorl_pipeline.steps.no_op_step import NoOpStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.state_operator_step import StateOperatorStep
from vorl_pipeline.steps.terminator_step import TerminatorStep


class TrailState(TypedDict, total=False):
    trail: Annotated[list[str], operator.add]


class Mark(BasePipelineStep):
    """Appends its name to the trail; fails when told to."""

    def __init__(self, name, fail=False, diagram=""):
        super().__init__(name)
        self.fail = fail
        self.diagram = diagram

    async def execute(self, state, runtime, config=None):
        if self.fail:
            raise RuntimeError("boom")
        return {"trail": [self.name]}

    def get_mermaid_diagram(self):
        return self.diagram


class Sequence(BaseCompositeStep):
    """Its entry node marks the trail; its children follow it as nodes, one after another."""

    def __init__(self, name, children, retry_config=None, base_diagram=None):
        super().__init__(name, retry_config=retry_config)
        self.children = children
        self.base_diagram = base_diagram if base_diagram is not None else f"graph TD;\n    {name}[{name}]"

    async def execute(self, state, runtime, config=None):
        return {"trail": [self.name]}

    def apply_exclusions(self, exclusions):
        self.is_excluded = exclusions.is_excluded(self.name)
        for child in self.children:
            child.apply_exclusions(exclusions.get_child_exclusions(self.name))

    def _get_child_steps(self):
        return list(self.children)

    def _add_children_to_graph(self, graph, previous_endpoints, retry_policy):
        self.children_received = previous_endpoints
        endpoints = previous_endpoints
        for child in self.children:
            endpoints = child.add_to_graph(graph, endpoints, retry_policy)
        return endpoints

    def _get_base_diagram(self):
        return self.base_diagram


class Inline(Sequence):
    """Runs its children inside its own node."""

    async def execute(self, state, runtime, config=None):
        for child in self.children:
            await child.execute_direct(state, runtime)
        return {"trail": [self.name]}

    def _add_children_to_graph(self, graph, previous_endpoints, retry_policy):
        return [self.name]


class Fork(BranchingStep):
    """Branches run one after another behind the entry node; an excluded branch is dropped."""

    def __init__(self, name, branches):
        super().__init__(name)
        self.branches = dict(branches)
        self._original_branches = dict(branches)
        self.hook_calls = []

    async def execute(self, state, runtime, config=None):
        return None

    def _exclude_branch(self, branches, branch_name):
        self.hook_calls.append((dict(branches), branch_name))
        return {key: value for key, value in branches.items() if key != branch_name}

    def _add_children_to_graph(self, graph, previous_endpoints, retry_policy):
        endpoints = previous_endpoints
        for child in self._get_child_steps():
            endpoints = child.add_to_graph(graph, endpoints, retry_policy)
        return endpoints

    def _get_base_diagram(self):
        return "graph TD;\n    " + "\n    ".join(f"{self.name} --> {key}" for key in self.branches)


OWN = RetryPolicy(max_attempts=2)
PASSED = RetryPolicy(max_attempts=3)
CHILD = RetryPolicy(max_attempts=4)


def with_policy(step, policy):
    step.retry_policy = policy
    return step


# ------------------------------------------------------------------ graph wiring


@pytest.mark.parametrize(
    ("own", "passed", "child_own", "entry_expected", "child_expected"),
    [
        (OWN, None, CHILD, OWN, OWN),
        (None, None, CHILD, None, CHILD),
        (OWN, PASSED, CHILD, PASSED, PASSED),
        (None, PASSED, None, PASSED, PASSED),
        (None, None, None, None, None),
    ],
)
def test_retry_policy_flows_down_to_children(own, passed, child_own, entry_expected, child_expected):
    child = with_policy(Mark("child"), child_own)
    terminator = with_policy(TerminatorStep("stop"), CHILD)
    composite = with_policy(Sequence("seq", [child, terminator]), own)
    graph = StateGraph(TrailState)

    endpoints = composite.add_to_graph(graph, [START], passed)

    assert graph.nodes["seq"].retry_policy == entry_expected
    assert graph.nodes["child"].retry_policy == child_expected
    assert graph.nodes["stop"].retry_policy == CHILD  # a terminator keeps its own
    assert composite.children_received == ["seq"]
    assert endpoints == []


def test_entry_node_joins_every_previous_endpoint():
    composite = Sequence("seq", [Mark("child")])
    graph = StateGraph(TrailState)
    graph.add_node("a", Mark("a")._execute_step)
    graph.add_node("b", Mark("b")._execute_step)

    assert composite.add_to_graph(graph, ["a", "b"]) == ["child"]
    assert (("a", "b"), "seq") in graph.waiting_edges
    assert ("seq", "child") in graph.edges


async def test_entry_node_and_children_run_in_order():
    steps = [Mark("first"), Sequence("seq", [Mark("x"), Mark("y")]), Mark("last")]
    assert await run_steps(TrailState, steps, {}) == {"trail": ["first", "seq", "x", "y", "last"]}


# ------------------------------------------------------------------ Mermaid


def test_diagram_is_base_then_children_without_their_headers():
    inner = Sequence("inner", [Mark("leaf")], base_diagram="graph TD;\n    inner --> leaf")
    fragment = Mark("fragment", diagram="    fragment_note")
    outer = Sequence("outer", [Mark("plain"), inner, fragment], base_diagram="graph TD;\n    outer --> inner")

    assert outer.get_mermaid_diagram() == "graph TD;\n    outer --> inner\n    inner --> leaf\n    fragment_note"


@pytest.mark.parametrize("children", [[], [Mark("a"), Mark("b")]], ids=["no children", "empty diagrams"])
def test_diagram_without_child_diagrams_is_the_base(children):
    assert Sequence("seq", children).get_mermaid_diagram() == "graph TD;\n    seq[seq]"


# ------------------------------------------------------------------ error context


class Fails(BasePipelineStep):
    """Raises an error with the given message."""

    def __init__(self, name, message):
        super().__init__(name)
        self.message = message

    async def execute(self, state, runtime, config=None):
        raise RuntimeError(self.message)


def raising(data):
    raise ValueError("no answer")


def answers_from(*keys):
    """Fails naming the state keys it reads (the sibling's name among them) in its error context."""
    return StateOperatorStep("answer", input_states=list(keys), output_state="out", operation=raising)


@pytest.mark.parametrize(
    ("children", "failing", "failed"),
    [
        (lambda: [Mark("fetch"), Mark("answer")], None, "unknown"),
        (lambda: [Mark("fetch"), Fails("answer", "nothing matches")], "answer", "answer"),
        (lambda: [Mark("fetch"), answers_from("fetch")], "answer", "answer"),
        (lambda: [Mark("x"), Fails("xy", "Error in Mark 'x' during execution")], "xy", "xy"),
        (lambda: [], None, "unknown"),
    ],
    ids=["no-child-failed", "failed-child", "sibling-named-in-the-context", "sibling-quoted-in-the-message", "none"],
)
async def test_error_context_names_the_child_the_failure_left(children, failing, failed):
    children = children()
    names = [child.name for child in children]
    composite = Sequence("seq", children)
    error = RuntimeError("Error in Mark 'answer' during execution")  # text alone names nothing
    if failing:
        with pytest.raises(PipelineRuntimeError) as caught:
            await children[names.index(failing)].invoke({"fetch": 1}, None)
        error = caught.value

    context = composite._get_error_context(error, {"q": 1})

    listed = "[" + ", ".join(f"'{name}'" for name in names) + "]"
    assert context.additional_context == (
        f"Child steps: {listed}. Total child steps: {len(names)}. Failed step: {failed}"
    )
    assert (context.exception, context.step_name, context.step_type) == (error, "seq", "Sequence")
    assert (context.state, context.operation) == ({"q": 1}, "execution")


async def test_a_failure_deep_inside_names_the_direct_child_at_each_level():
    inner = Inline("inner", [Mark("fetch"), Fails("answer", "input key 'fetch' is empty")])
    outer = Inline("outer", [Mark("before"), inner])

    with pytest.raises(PipelineRuntimeError) as caught:
        await run_steps(TrailState, [outer], {})

    text = str(caught.value)
    assert "Error in Inline 'outer' during execution. Child steps: ['before', 'inner']" in text
    assert "Failed step: inner" in text
    assert "Failed step: answer" in str(caught.value.__cause__)


async def test_failure_inside_the_node_names_the_failed_child():
    composite = Inline("inline", [Mark("ok"), Mark("broken", fail=True)])

    with pytest.raises(PipelineRuntimeError) as caught:
        await run_steps(TrailState, [composite], {})

    assert "Error in Inline 'inline' during execution" in str(caught.value)
    assert "Total child steps: 2. Failed step: broken" in str(caught.value)


# ------------------------------------------------------------------ abstract hooks


def test_composite_without_hooks_cannot_be_built():
    class Incomplete(BaseCompositeStep):
        async def execute(self, state, runtime, config=None):
            return None

    with pytest.raises(TypeError):
        Incomplete("x")


@pytest.mark.parametrize(
    ("base", "hook", "args"),
    [
        (BaseCompositeStep, "apply_exclusions", (ExclusionSet(excluded_paths=set()),)),
        (BaseCompositeStep, "_get_child_steps", ()),
        (BaseCompositeStep, "_add_children_to_graph", (None, ["x"], None)),
        (BaseCompositeStep, "_get_base_diagram", ()),
        (BranchingStep, "_exclude_branch", ({}, "left")),
    ],
)
def test_base_hooks_raise_not_implemented(base, hook, args):
    step = Fork("fork", {})
    with pytest.raises(PipelineNotImplementedError) as caught:
        getattr(base, hook)(step, *args)
    assert str(caught.value) == "This functionality is not implemented. Please override it in a subclass."


# ------------------------------------------------------------------ branches and exclusions


def exclusions(*paths):
    return ExclusionSet(excluded_paths=set(paths))


@pytest.fixture
def fork():
    left, b, c = Mark("a"), Mark("b"), Mark("c")
    return Fork("fork", {"left": left, "right": [b, c], "other": [Mark("b")]})


def test_child_steps_flatten_the_branches_in_order(fork):
    assert [step.name for step in fork._get_child_steps()] == ["a", "b", "c", "b"]
    assert fork._get_child_steps() is not fork._get_child_steps()


def test_unrelated_set_restores_a_separate_copy_without_the_hook(fork):
    fork.apply_exclusions(exclusions("elsewhere"))

    assert fork.branches == fork._original_branches
    assert fork.branches is not fork._original_branches
    assert fork.hook_calls == []
    assert not fork.is_excluded


def test_whole_branch_exclusion_is_undone_by_the_next_set(fork):
    original = dict(fork._original_branches)

    fork.apply_exclusions(exclusions("fork.left", "fork.other"))
    assert list(fork.branches) == ["right"]
    assert [name for _, name in fork.hook_calls] == ["left", "other"]
    assert "left" not in fork.hook_calls[1][0]  # each call receives the previous call's result
    assert fork._original_branches == original

    fork.apply_exclusions(exclusions())
    assert fork.branches == original


def test_child_exclusions_are_scoped_to_their_branch(fork):
    right_b, right_c = fork.branches["right"]
    other_b = fork.branches["other"][0]

    fork.apply_exclusions(exclusions("fork.right.b", "c"))
    assert (right_b.is_excluded, right_c.is_excluded, other_b.is_excluded) == (True, False, False)

    fork.apply_exclusions(exclusions("fork", "fork.left.a"))
    assert fork.is_excluded
    assert fork.branches["left"].is_excluded
    assert not right_b.is_excluded


def test_removed_branch_keeps_its_steps_flags(fork):
    left = fork.branches["left"]
    fork.apply_exclusions(exclusions("fork.left.a"))
    fork.apply_exclusions(exclusions("fork.left"))
    assert left.is_excluded
    assert "left" not in fork.branches


async def test_branching_step_runs_in_a_graph(fork):
    fork.apply_exclusions(exclusions("fork.other"))
    assert await run_steps(TrailState, [fork, NoOpStep("end")], {}) == {"trail": ["a", "b", "c"]}


async def test_composite_runs_directly_through_its_wrapper():
    composite = Inline("inline", [Mark("x")])
    assert await composite.execute_direct({}, Runtime(context={})) == {"trail": ["inline"]}


# ------------------------------------------------------------------ operators


@pytest.fixture
def pipeline_type():
    try:
        from vorl_pipeline.pipeline.pipeline import Pipeline
    except ModuleNotFoundError:
        pytest.skip("the Pipeline class has not landed yet")
    return Pipeline


def test_operators_build_pipelines_of_composites(pipeline_type):
    seq, fork = Sequence("seq", [Mark("x")]), Fork("fork", {"left": Mark("a")})

    assert [s.name for s in (seq | fork).steps] == ["seq", "fork"]
    assert [s.name for s in (seq << fork).steps] == ["seq", "fork"]
    assert [s.name for s in (seq >> fork).steps] == ["fork", "seq"]

    other = pipeline_type([Mark("y")], state_type=TrailState)
    combined = seq | other
    assert [s.name for s in combined.steps] == ["seq", "y"]
    assert combined.state_type is TrailState
    assert [s.name for s in other.steps] == ["y"]


def test_shift_operators_with_a_pipeline_keep_its_state_type(pipeline_type):
    try:
        importlib.import_module("vorl_pipeline.steps._func")
    except ModuleNotFoundError:
        pytest.skip("the subgraph step factory has not landed yet")
    seq = Sequence("seq", [Mark("x")])
    other = pipeline_type([Mark("y")], state_type=TrailState)
    assert (seq << other).state_type is TrailState
    assert (seq >> other).state_type is TrailState
