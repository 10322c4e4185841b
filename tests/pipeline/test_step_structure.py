"""The shape of a pipeline's steps: cycles and runaway nesting are refused before any walk can crash, and a
step list changed in place is noticed by the next build."""

from typing import TypedDict

import pytest

from execution_support import FuncStep, add, spans  # noqa: F401  (fixture)
from vorl_pipeline.exceptions import PipelineTypeError, PipelineValueError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.composite_step import BaseCompositeStep
from vorl_pipeline.steps.subgraph_step import SubgraphStep

MAX_LEVELS = 2000


class State(TypedDict, total=False):
    x: int
    y: int


class Holding(BaseCompositeStep):
    """A composite step whose children are whatever it is given (which may hold itself)."""

    def __init__(self, name, children):
        super().__init__(name)
        self.children = children

    def _get_child_steps(self):
        return self.children

    def apply_exclusions(self, exclusions):
        pass

    def _add_children_to_graph(self, graph, previous_endpoints, retry_policy):
        return previous_endpoints

    def _get_base_diagram(self):
        return ""

    async def execute(self, state, runtime, config=None):
        return None


def self_nesting():
    pipeline = Pipeline([add("a", "x")], state_type=State)
    pipeline.add_step(SubgraphStep("again", pipeline))
    return pipeline, "again"


def mutually_nesting():
    first = Pipeline([add("a", "x")], state_type=State)
    second = Pipeline([SubgraphStep("to_first", first)], state_type=State)
    first.add_step(SubgraphStep("to_second", second))
    return first, "to_first"


def holding_itself():
    holder = Holding("holder", [])
    holder.children.append(holder)
    return Pipeline([add("a", "x")], state_type=State), holder


def branch_holding_itself():
    branch = [add("b", "y")]
    branch.append(branch)
    return Pipeline([add("a", "x")], state_type=State), Holding("holder", branch)


CYCLE = " contains itself through its nested steps or pipelines. A step cannot be nested inside itself; remove the " \
        "cycle and retry."


@pytest.mark.parametrize("build", [self_nesting, mutually_nesting], ids=["itself", "each_other"])
@pytest.mark.parametrize(
    "use",
    [
        lambda p: p.build_graph(),
        lambda p: p.get_mermaid_diagram(),
        lambda p: p.exclusions.exclude("a"),
        lambda p: p._build_subgraph_eligibility(),
    ],
    ids=["build", "diagram", "exclusions", "eligibility"],
)
def test_a_pipeline_nested_inside_itself_is_refused_naming_the_step(build, use):
    pipeline, step = build()
    with pytest.raises(PipelineValueError) as caught:
        use(pipeline)
    assert str(caught.value) == f"Step '{step}'" + CYCLE


async def test_a_run_of_a_cyclic_pipeline_is_refused_before_any_step_runs():
    pipeline, step = self_nesting()
    with pytest.raises(PipelineValueError, match=f"^Step '{step}' contains itself"):
        await pipeline.invoke({"x": 0})


@pytest.mark.parametrize("build, named", [(holding_itself, "holder"), (branch_holding_itself, "holder")])
def test_a_composite_or_branch_holding_itself_is_refused(build, named):
    pipeline, composite = build()
    pipeline.add_step(composite)
    with pytest.raises(PipelineValueError, match=f"^Step '{named}' contains itself"):
        pipeline.build_graph()
    with pytest.raises(PipelineValueError, match=f"^Step '{named}' contains itself"):
        Pipeline([composite])  # the constructor's interrupt search walks the same steps


def test_a_step_list_holding_itself_is_not_a_step_list():
    steps = [add("a", "x")]
    steps.append(steps)
    with pytest.raises(PipelineTypeError, match=r"^steps item 1 must be a pipeline step, not a list object"):
        Pipeline(steps)


def test_nesting_beyond_the_limit_is_refused_at_construction():
    pipeline = Pipeline([add("leaf", "x")], state_type=State)
    with pytest.raises(PipelineValueError) as caught:
        for level in range(3 * MAX_LEVELS):
            pipeline = Pipeline([SubgraphStep(f"level_{level}", pipeline)], state_type=State)
    assert level == MAX_LEVELS - 1
    assert str(caught.value) == (f"The pipeline's steps are nested more than {MAX_LEVELS} levels deep (at step "
                                 f"'level_{level}'). Flatten the nesting and retry.")


def test_branches_nested_far_too_deep_are_refused_without_a_crash():
    deepest = [add("deep", "y")]
    for _ in range(60_000):
        deepest = [deepest]
    pipeline = Pipeline([add("a", "x")], state_type=State)
    pipeline.add_step(Holding("holder", deepest))
    with pytest.raises(PipelineValueError, match=f"^The pipeline's steps are nested more than {MAX_LEVELS} levels"):
        pipeline.build_graph()


async def test_a_step_list_changed_in_place_is_built_again(spans):
    pipeline = Pipeline([add("a", "x")], state_type=State, name="p")
    assert await pipeline.invoke({"x": 0}) == {"x": 1}
    pipeline.steps.append(add("b", "y"))
    assert await pipeline.invoke({"x": 0}) == {"x": 1, "y": 1}
    assert [span.attributes["vorl.pipeline.step_count"] for span in spans.named("pipeline.invoke.p")] == [1, 2]
    assert list(pipeline.graph.nodes) == ["a", "b"]


async def test_a_nested_step_list_changed_in_place_is_run_by_the_next_direct_run():
    child = Pipeline([add("a", "x")], state_type=State)
    parent = Pipeline([SubgraphStep("nest", child)], state_type=State)
    assert await parent.invoke({"x": 0}) == {"x": 1}
    assert child._subgraph_eligibility.eligible
    child.steps.append(add("b", "y"))
    assert await parent.invoke({"x": 0}) == {"x": 1, "y": 1}
