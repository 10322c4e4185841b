"""How a conditional step lays out its branches in the state graph, and how it draws itself."""

import pytest
from langgraph.graph import END, START, StateGraph
from langgraph.types import RetryPolicy
from vorl_core import RetryConfig

from vorl_pipeline.exceptions import PipelineRuntimeError, PipelineValueError
from vorl_pipeline.exclusions import ExclusionSet
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.conditional_step import DEFAULT_BRANCH, ConditionalStep
from vorl_pipeline.steps.guard_step import GuardStep
from vorl_pipeline.steps.no_op_step import NoOpStep
from vorl_pipeline.steps.parallel_step import ParallelStep
from vorl_pipeline.steps.terminator_step import TerminatorStep

from branching_fixtures import Mark, RouteState


def route_of(key):
    def condition(data):
        return data.get("route", key)

    return condition


def new_graph():
    return StateGraph(RouteState)


def wire(step, graph=None, previous=(START,), retry_policy=None):
    graph = new_graph() if graph is None else graph
    return graph, step.add_to_graph(graph, list(previous), retry_policy)


def command_nodes(graph, *steps):
    """Fails when a static edge leaves the node of a step that routes with Command."""
    sources = {source for source, _ in graph.edges} | {
        source for sources, _ in graph.waiting_edges for source in sources}
    return sources & {step.name for step in steps}


# ---------------------------------------------------------------- the graph


async def test_two_branches_join_before_the_next_step_and_both_routes_reach_it():
    ran = []
    step = ConditionalStep("R", {"a": Mark("A", ran), DEFAULT_BRANCH: Mark("B", ran)}, route_of("a"))
    pipeline = Pipeline([step, Mark("C", ran)], state_type=RouteState)
    graph = pipeline.graph
    assert set(graph.nodes) == {"R", "A", "B", "R__merge", "C"}
    assert graph.edges == {(START, "R"), ("A", "R__merge"), ("B", "R__merge"), ("R__merge", "C"), ("C", END)}
    for route, expected in [("a", ["A", "C"]), ("elsewhere", ["B", "C"])]:
        ran.clear()
        assert (await pipeline.invoke({"route": route}))["last"] == "C"
        assert ran == expected


def test_the_join_node_changes_no_state_and_has_no_retry_policy():
    step = ConditionalStep("R", {"a": Mark("A"), "b": Mark("B")})
    graph, endpoints = wire(step, retry_policy=RetryPolicy(max_attempts=2))
    assert endpoints == ["R__merge"]
    assert graph.nodes["R__merge"].retry_policy is None
    assert graph.nodes["A"].retry_policy == RetryPolicy(max_attempts=2)
    assert graph.nodes["R"].retry_policy == RetryPolicy(max_attempts=2)


def test_without_a_policy_of_its_own_branch_steps_keep_theirs():
    own = Mark("A", retry_config=RetryConfig(max_retries=4))
    graph, _ = wire(ConditionalStep("R", {"a": own}))
    assert graph.nodes["A"].retry_policy == own.retry_policy
    graph, _ = wire(ConditionalStep("R", {"a": own}, retry_config=RetryConfig(max_retries=1)))
    assert graph.nodes["A"].retry_policy != own.retry_policy


@pytest.mark.parametrize(
    "branches, endpoints, nodes",
    [
        (lambda: {"a": [Mark("A"), TerminatorStep("T")], "b": Mark("L")}, ["L"], {"R", "A", "T", "L"}),
        (lambda: {"a": TerminatorStep("T1"), "b": [Mark("A"), TerminatorStep("T2")]}, [], {"R", "T1", "A", "T2"}),
        (lambda: {"a": [Mark("A"), TerminatorStep("T"), Mark("C")]}, [], {"R", "A", "T"}),
        (lambda: {"a": [], "b": Mark("B")}, ["R__merge"], {"R", "B", "R__merge"}),
        (lambda: {"a": [], "b": "not a branch"}, ["R__merge"], {"R", "R__merge"}),
    ],
    ids=["one-terminated", "all-terminated", "after-terminator", "empty-list", "no-steps"],
)
def test_terminated_branches_contribute_no_endpoint_and_empty_ones_the_join(branches, endpoints, nodes):
    step = ConditionalStep("R", {})
    step.branches = branches()  # set after construction, which refuses a branch that is not a step
    graph, result = wire(step)
    assert result == endpoints
    assert set(graph.nodes) == nodes


def test_every_branch_terminated_leaves_the_next_step_unconnected():
    step = ConditionalStep("R", {"a": TerminatorStep("T")})
    graph = Pipeline([step, Mark("C")], state_type=RouteState).graph
    assert not [edge for edge in graph.edges if edge[1] == "C"]


def test_one_step_or_one_list_under_two_keys_is_added_once():
    shared = Mark("S")
    graph, endpoints = wire(ConditionalStep("R", {"a": shared, "b": shared}))
    assert endpoints == ["S"] and set(graph.nodes) == {"R", "S"}
    branch = [Mark("X"), Mark("Y")]
    graph, endpoints = wire(ConditionalStep("R", {"a": branch, "b": branch}))
    assert endpoints == ["Y"] and set(graph.nodes) == {"R", "X", "Y"}


def test_two_lists_that_share_a_step_wire_it_once():
    shared = Mark("S")
    graph, endpoints = wire(ConditionalStep("R", {"a": [Mark("X"), shared], "b": [shared, Mark("Y")]}))
    assert ("X", "S") in graph.edges and ("S", "Y") in graph.edges
    assert sorted(endpoints) == ["R__merge"]
    assert ("S", "R__merge") in graph.edges and ("Y", "R__merge") in graph.edges


def test_an_existing_join_node_is_reused():
    graph = new_graph()

    async def join(state):
        return None

    graph.add_node("R__merge", join)
    _, endpoints = wire(ConditionalStep("R", {"a": Mark("A"), "b": Mark("B")}), graph)
    assert endpoints == ["R__merge"] and ("A", "R__merge") in graph.edges


def test_two_different_steps_with_one_name_are_refused_at_build_time():
    step = ConditionalStep("R", {"a": Mark("A"), "b": Mark("X")})
    message = "Step name 'X' is used by two different steps or nodes of the graph. Give each step its own name"
    graph = new_graph()
    Mark("X").add_to_graph(graph, [START])
    with pytest.raises(PipelineValueError, match=message):
        step.add_to_graph(graph, ["X"])
    with pytest.raises(PipelineValueError, match=message):
        Pipeline([Mark("X"), step], state_type=RouteState)


class Unnamed(Mark):
    """A step whose node is not named after it."""

    def add_to_graph(self, graph, previous_endpoints, retry_policy=None):
        graph.add_node(self.name + "_node", self._execute_step)
        return [self.name + "_node"]


@pytest.mark.parametrize("squash", [False, True])
async def test_a_branch_that_opens_with_a_parallel_step_runs_its_branches(squash):
    ran = []
    parallel = ParallelStep("P", [Mark("X", ran, writes="picked"), Mark("Y", ran, writes="other")], squash=squash)
    step = ConditionalStep("R", {"a": parallel, "b": Mark("B", ran)}, route_of("a"))
    result = await Pipeline([step, Mark("C", ran)], state_type=RouteState).invoke({"route": "a"})
    assert (sorted(ran[:2]), ran[2:]) == (["X", "Y"], ["C"])
    assert (result["picked"], result["other"], result["last"]) == ("X", "Y", "C")


def test_a_branch_entry_that_is_no_node_is_refused_at_build():
    step = ConditionalStep("R", {"a": Unnamed("U"), "b": Mark("B")}, route_of("a"))
    with pytest.raises(PipelineRuntimeError, match="Failed to build the pipeline graph") as info:
        Pipeline([step], state_type=RouteState).graph
    assert str(info.value.__cause__) == (
        "Route 'a' of step 'R' enters the branch at 'U', which is not a node of the graph. Make the branch's first "
        "step add a node under its own name and retry.")


async def test_a_nested_conditional_adds_its_own_join_which_the_outer_step_keeps():
    ran = []
    inner = ConditionalStep("N", {"x": Mark("X", ran), "y": Mark("Y", ran)}, lambda data: data["other"])
    outer = ConditionalStep("R", {"a": inner, "b": Mark("B", ran)}, route_of("a"))
    pipeline = Pipeline([outer, Mark("C", ran)], state_type=RouteState)
    graph = pipeline.graph
    assert {("N__merge", "R__merge"), ("B", "R__merge"), ("R__merge", "C")} <= graph.edges
    assert not command_nodes(graph, outer, inner)
    await pipeline.invoke({"route": "a", "other": "y"})
    assert ran == ["Y", "C"]


def test_the_tails_of_a_nested_conditional_skip_an_empty_branch():
    inner = ConditionalStep("N", {"x": Mark("X"), "y": [Mark("Y"), Mark("Z")], "none": []})
    assert inner._get_nested_conditional_endpoints(inner) == ["X", "Z"]


def test_the_tails_of_a_nested_conditional_expand_nested_conditionals_and_skip_terminators():
    deepest = ConditionalStep("D", {"p": Mark("P")})
    inner = ConditionalStep("N", {"x": [Mark("X"), deepest], "t": TerminatorStep("T"), "s": Mark("S")})
    assert inner._get_nested_conditional_endpoints(inner) == ["P", "S"]


def test_a_guard_adds_no_join_node():
    guard = GuardStep("G", lambda data: True, Mark("ok"))
    graph, endpoints = wire(guard)
    assert endpoints == ["ok"]
    assert "G__merge" not in graph.nodes and ("G_terminator", END) in graph.edges


# ---------------------------------------------------------------- exclusions


def test_excluding_a_branch_replaces_it_by_a_no_op_step():
    first, second, other = Mark("A1"), Mark("A2"), Mark("B")
    branches = {"a": [first, second], "b": other}
    step = ConditionalStep("R", branches)
    replaced = step._exclude_branch(branches, "a")
    assert list(replaced) == ["a", "b"] and replaced["b"] is other
    assert isinstance(replaced["a"], NoOpStep) and replaced["a"].name == "NoOp_a"
    assert branches["a"] == [first, second]
    unchanged = step._exclude_branch(branches, "zzz")
    assert unchanged == branches and unchanged is not branches


async def test_an_excluded_branch_routes_to_its_no_op_node_and_goes_on():
    ran = []
    step = ConditionalStep("R", {"a": Mark("A", ran), "b": Mark("B", ran)}, route_of("a"), output_state="picked")
    pipeline = Pipeline([step, Mark("C", ran)], state_type=RouteState)
    pipeline.exclusions.exclude("R.a")
    assert {"NoOp_a", "B", "R__merge"} <= set(pipeline.graph.nodes) and "A" not in pipeline.graph.nodes
    result = await pipeline.invoke({"route": "a"})
    assert (result["picked"], ran) == ("a", ["C"])
    pipeline.exclusions.include("R.a")
    ran.clear()
    await pipeline.invoke({"route": "a"})
    assert ran == ["A", "C"]


async def test_the_same_branch_excluded_in_two_conditionals_gets_a_no_op_of_its_own_in_each():
    ran = []
    first = ConditionalStep("R1", {"a": Mark("A1", ran), "b": Mark("B1", ran)}, route_of("a"))
    second = ConditionalStep("R2", {"a": Mark("A2", ran), "b": Mark("B2", ran)}, route_of("a"))
    pipeline = Pipeline([first, second, Mark("C", ran)], state_type=RouteState)
    pipeline.exclusions.exclude("R1.a", "R2.a")
    assert {"NoOp_a", "NoOp_R2_a"} <= set(pipeline.graph.nodes)
    await pipeline.invoke({"route": "a"})
    assert ran == ["C"]
    await pipeline.invoke({"route": "b"})
    assert ran == ["C", "B1", "B2", "C"]


def test_exclusions_start_again_from_the_original_branches():
    step = ConditionalStep("R", {"a": Mark("A"), "b": Mark("B")})
    step.apply_exclusions(ExclusionSet.from_list(["R.a"]))
    assert step.branches["a"].name == "NoOp_a"
    step.apply_exclusions(ExclusionSet.from_list(["R.b"]))
    assert step.branches["a"].name == "A" and step.branches["b"].name == "NoOp_b"


# ---------------------------------------------------------------- the diagram


def test_the_diagram_of_a_step_with_a_single_step_and_a_list_branch():
    step = ConditionalStep("R", {"a": Mark("A"), DEFAULT_BRANCH: [Mark("B"), Mark("C")]})
    assert step.get_mermaid_diagram().split("\n") == [
        "graph TD;",
        "subgraph R__subgraph [R]",
        "    R_condition",
        "    A",
        "    R_condition -- a --> A",
        "    B",
        "    R_condition -- __default__ --> B",
        "    C",
        "    B --> C",
        "end",
    ]


def test_shared_steps_and_runs_are_drawn_once():
    shared, tail = Mark("S"), Mark("T")
    step = ConditionalStep("R", {"a": shared, "b": shared, "c": [Mark("X"), shared, tail], "d": [shared, tail]})
    assert step.get_mermaid_diagram().split("\n") == [
        "graph TD;", "subgraph R__subgraph [R]", "    R_condition",
        "    S", "    R_condition -- a --> S", "    R_condition -- b --> S",
        "    X", "    R_condition -- c --> X", "    X --> S", "    T", "    S --> T",
        "    R_condition -- d --> S",
        "end",
    ]


@pytest.mark.parametrize(
    "branches, lines",
    [
        ({}, ["graph TD;", "subgraph R__subgraph [R]", "    R_condition", "end"]),
        ({"a": []}, ["graph TD;", "subgraph R__subgraph [R]", "    R_condition", "end"]),
        ({"my branch": Mark("step one")},
         ["graph TD;", "subgraph R__subgraph [R]", "    R_condition", '    node__step_20one["step one"]',
          '    R_condition -- my branch --> node__step_20one["step one"]', "end"]),
        ({"a|b": Mark("end")},
         ["graph TD;", "subgraph R__subgraph [R]", "    R_condition", '    node__end["end"]',
          '    R_condition -- "a|b" --> node__end["end"]', "end"]),
    ],
    ids=["no-branches", "empty-branch", "names-as-labels", "quoted-branch-name"],
)
def test_small_diagrams(branches, lines):
    assert ConditionalStep("R", branches).get_mermaid_diagram().split("\n") == lines


def test_an_excluded_branch_draws_its_no_op_step_and_a_nested_conditional_follows_the_outer_subgraph():
    inner = ConditionalStep("N", {"x": Mark("X")})
    step = ConditionalStep("R", {"a": Mark("A"), "n": inner})
    step.apply_exclusions(ExclusionSet.from_list(["R.a"]))
    assert step.get_mermaid_diagram().split("\n") == [
        "graph TD;", "subgraph R__subgraph [R]", "    R_condition",
        "    NoOp_a", "    R_condition -- a --> NoOp_a",
        "    N", "    R_condition -- n --> N",
        "end",
        "subgraph N__subgraph [N]", "    N_condition", "    X", "    N_condition -- x --> X", "end",
    ]
