"""The diagrams of every step kind and of awkward step names, read by Mermaid's own parser."""

import importlib.util
from pathlib import Path

import pytest
from langgraph.graph import END
from vorl_core import Component

from mermaid_parser import MermaidParser
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import (
    goto, guard, if_else, interrupt, log, map_reduce, no_op, parallel, pause, step, subgraph, switch, terminate,
    transform, try_catch, while_do,
)
from vorl_pipeline.types import Val

EXAMPLES = Path(__file__).parents[2] / "examples"


@pytest.fixture(scope="module")
def mermaid():
    parser = MermaidParser()
    yield parser
    parser.close()


def always(data):
    return True


def never(data):
    return False


def pick_route(data):
    return "a"


class Echo(Component):
    async def _run(self, **kwargs):
        return kwargs


def read_pipeline(mermaid, steps):
    """Mermaid's reading of the diagram of a pipeline of `steps`, which shows every node of its graph."""
    pipeline = Pipeline(steps)
    drawing = mermaid.read(pipeline.get_mermaid_diagram())
    assert set(pipeline.graph.nodes) <= drawing.labels()
    return drawing


# ---------------------------------------------------------------- every step kind

STEP_KINDS = {
    "leaves": lambda: [
        step(Echo(), "echoed", {"x": "x"}, name="echo"), log("hello", name="say"),
        transform(lambda data: 1, output_state="y", name="shape"), map_reduce("z", lambda item: item, name="mapped"),
        interrupt(name="ask"), pause(name="wait"), no_op(name="idle"), terminate(name="stop"),
    ],
    "if-else": lambda: [if_else(always, no_op("yes"), [no_op("no"), no_op("no_more")], name="choose")],
    "switch": lambda: [switch(pick_route, {"a": no_op("route_a"), "b": no_op("route_b")}, default=no_op("other"),
                              name="route")],
    "guard": lambda: [guard(always, no_op("allowed"), no_op("refused"), name="gate"), no_op("after")],
    "squashed parallel": lambda: [parallel([no_op("one"), [no_op("two"), no_op("three")]], name="fan")],
    "expanded parallel": lambda: [parallel([no_op("one"), [no_op("two"), no_op("three")]], squash=False, name="fan")],
    "while-do": lambda: [while_do([no_op("body"), no_op("more_body")], never, name="main_loop"), no_op("after")],
    "try-catch": lambda: [try_catch(no_op("body"), no_op("rescue"), name="guarded"), no_op("after")],
    "try-catch without fallback": lambda: [try_catch(no_op("body"), name="guarded")],
    "go-to a step": lambda: [no_op("first"), goto("jump", Val("first")), no_op("after")],
    "go-to by key": lambda: [goto("jump", "dest"), no_op("after")],
    "go-to computed": lambda: [goto("jump", pick_route), no_op("a")],
    "subgraph": lambda: [subgraph(Pipeline([no_op("inner"), no_op("inner_next")]), name="nest"), no_op("after")],
    "nested composites": lambda: [
        while_do(if_else(always, parallel([no_op("p1"), no_op("p2")], name="fan"), no_op("skip"), name="choose"),
                 never, name="loop"),
        try_catch(subgraph(Pipeline([if_else(always, no_op("yes"), no_op("no"), name="inner_choice")]), name="nest"),
                  no_op("rescue"), name="guarded"),
    ],
}


@pytest.mark.parametrize("make_steps", STEP_KINDS.values(), ids=STEP_KINDS.keys())
def test_every_step_kind_draws_a_diagram_mermaid_reads(mermaid, make_steps):
    read_pipeline(mermaid, make_steps())


def command_routed(builder, node):
    """Whether the graph declares no way out of `node`: it moves the run by commands alone, which LangGraph's own
    drawing cannot follow, so that drawing ends it at END."""
    spec = builder.nodes.get(node)
    return (spec is not None and not spec.ends and node not in builder.branches
            and all(source != node for source, _ in builder.edges)
            and all(node not in sources for sources, _ in builder.waiting_edges))


def jumps_drawn(drawing, name):
    """Whether an edge leaves the node `name`, or a node of the subgraph its step draws."""
    sources = {drawing.node_named(name)}
    sources.update(*(nodes for _, title, nodes in drawing.subgraphs if title == name))
    return any(source in sources for source, _, _ in drawing.edges)


# The steps of a kind alone, or as a list branch of a parallel step.
PLACES_DRAWN = {
    "alone": lambda steps: steps,
    "squashed branch": lambda steps: [parallel([steps], name="outer_fan")],
    "expanded branch": lambda steps: [parallel([steps], squash=False, name="outer_fan")],
}
# Go-to steps stand in no parallel branch, and loops in no squashed one: both are refused there.
DRAWN_PLACES = [
    (kind, place) for kind in STEP_KINDS for place in PLACES_DRAWN
    if place == "alone" or not (kind.startswith("go-to") or (place == "squashed branch" and kind in {
        "while-do", "nested composites"}))
]


@pytest.mark.parametrize("kind, place", DRAWN_PLACES)
def test_every_edge_of_the_compiled_graph_is_drawn(mermaid, kind, place):
    pipeline = Pipeline(PLACES_DRAWN[place](STEP_KINDS[kind]()) + [no_op("after_all")])
    drawing = mermaid.read(pipeline.get_mermaid_diagram())
    drawn = {(drawing.nodes[source], drawing.nodes[target]) for source, target, _ in drawing.edges}
    for edge in pipeline._ensure_app_compiled().get_graph().edges:
        if (edge.source, edge.target) not in drawn:
            assert edge.target == END and command_routed(pipeline.graph, edge.source), f"{edge} is not drawn"
            assert jumps_drawn(drawing, edge.source), f"the jumps of {edge.source!r} are not drawn"


def test_an_expanded_parallel_steps_branches_are_drawn_into_its_merger(mermaid):
    drawing = read_pipeline(mermaid, [parallel([no_op("la"), [no_op("lb"), no_op("lc")]], squash=False, name="parx"),
                                      no_op("join")])
    merger = drawing.node_named("parx_merger")
    assert {(source, merger) for source, target, _ in drawing.edges if target == merger} == {
        (drawing.node_named("la"), merger), (drawing.node_named("lc"), merger)}


def test_a_composite_that_ends_the_path_inside_its_node_is_drawn_into_its_exit_and_the_end(mermaid):
    drawing = read_pipeline(mermaid, [parallel([[no_op("a"), terminate(name="stop")]], name="fan"), no_op("after")])
    fan = drawing.node_named("fan")
    assert {(fan, drawing.node_named("fan__exit"), ""), (fan, drawing.node_named("__end__"), "")} <= set(drawing.edges)


def test_the_first_pipeline_of_the_readme_draws_a_diagram_mermaid_reads(mermaid):
    spec = importlib.util.spec_from_file_location("readme_rag_pipeline", EXAMPLES / "rag_pipeline.py")
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    drawing = mermaid.read(example.pipeline.get_mermaid_diagram())
    assert set(example.pipeline.graph.nodes) <= drawing.labels()
    assert any(name.startswith("IfElse_<lambda>") for name in drawing.labels())


def test_a_go_to_is_drawn_to_the_node_of_its_literal_target(mermaid):
    drawing = read_pipeline(mermaid, [no_op("first step"), goto("jump back", Val("first step")), no_op("after")])
    assert (drawing.node_named("jump back"), drawing.node_named("first step"), "goto") in drawing.edges


# ---------------------------------------------------------------- awkward names

# Step names refuse ':' and '|', which the graph library reserves.
AWKWARD_NAMES = [
    "my step", 'say "hi"', "a[b]", "{curly}", "x & y", "a;b", "<b>bold</b>", "end", "graph", "style", "class",
    "click", "default", "subgraph", "call", "end-of-run", "IfElse_<lambda>__3f2a", "#quot;", "50%", "%%{wrap}%%",
    "`code`", "two\nlines", "日本", "a--b", "a-->b", "set_direction", "direction TB", "node__x", "loop__subgraph",
]


def itself(name):
    return name


# Where a name stands in each diagram writer, and the label or edge text that shows it there.
PLACES = {
    "leaf": (lambda n: [no_op(n), no_op("next")], itself),
    "if-else named": (lambda n: [if_else(always, no_op("yes"), no_op("no"), name=n)], itself),
    "if-else branch step": (lambda n: [if_else(always, [no_op(n), no_op("then")], no_op("no"), name="choose")],
                            itself),
    "switch route": (lambda n: [switch(pick_route, {n: no_op("a")}, default=no_op("b"), name="route")], itself),
    "squashed parallel named": (lambda n: [parallel([no_op("one"), [no_op("two"), no_op("three")]], name=n)],
                                itself),
    "squashed parallel branch step": (
        lambda n: [parallel([no_op(n), [no_op("two"), no_op(f"{n} 2")]], name="fan")], itself),
    "while-do named": (lambda n: [while_do(no_op("body"), never, name=n)], itself),
    "try-catch named": (lambda n: [try_catch(no_op("body"), no_op("rescue"), name=n)], itself),
    "go-to named": (lambda n: [goto(n, Val("next")), no_op("next")], itself),
    "go-to target": (lambda n: [goto("jump", Val(n))], itself),
    "go-to key": (lambda n: [goto("jump", n)], lambda n: "${" + n + "}"),
    "subgraph named": (lambda n: [subgraph(Pipeline([no_op("inner")]), name=n)], itself),
    "subgraph step": (lambda n: [subgraph(Pipeline([no_op(n), no_op("inner")]), name="nest")], itself),
}


@pytest.mark.parametrize("name", AWKWARD_NAMES)
@pytest.mark.parametrize("place", PLACES.keys())
def test_awkward_names_are_drawn_as_labels_mermaid_reads(mermaid, place, name):
    make_steps, shown = PLACES[place]
    drawing = read_pipeline(mermaid, make_steps(name))
    assert shown(name) in drawing.labels() | {label for _, _, label in drawing.edges}


COMPOSITES = {
    "if-else": (lambda n: if_else(always, no_op("yes"), no_op("no"), name=n), itself),
    "squashed parallel": (lambda n: parallel([no_op("one"), no_op("two")], name=n), itself),
    "while-do": (lambda n: while_do(no_op("body"), never, name=n), itself),
    "try-catch": (lambda n: try_catch(no_op("body"), no_op("rescue"), name=n), lambda n: f"TryCatchStep: {n}"),
    "subgraph": (lambda n: subgraph(Pipeline([no_op("inner")]), name=n), itself),
}


@pytest.mark.parametrize("name", ["box", 'say "hi"', "end", "a[b]"])
@pytest.mark.parametrize("kind", COMPOSITES.keys())
def test_a_composite_is_drawn_as_its_node_and_a_subgraph_titled_by_its_name(mermaid, kind, name):
    make_step, title = COMPOSITES[kind]
    drawing = read_pipeline(mermaid, [make_step(name)])
    subgraph_id, _ = drawing.subgraph_titled(title(name))
    assert subgraph_id != drawing.node_named(name)


def test_names_mermaid_reads_as_ids_stand_as_they_are(mermaid):
    names = ["step_a", "retrieve-docs", "v1.2", "2nd", "End", "Graph", "x_end", "classify", "defaults", "subgraph_x"]
    drawing = read_pipeline(mermaid, [no_op(name) for name in names])
    assert all(drawing.nodes[name] == name for name in names)


# ---------------------------------------------------------------- distinct nodes keep distinct ids

def inner(*steps):
    return Pipeline(list(steps))


# Steps where distinct nodes are shown under one text, and the texts of the nodes that must stay apart: a node a
# composite draws for itself beside a step named like it, and steps of one name in namespaces that run apart
# (a nested pipeline, the branches of a squashed parallel step, a try-catch body).
APART = {
    "a merger and a step named like it": (
        lambda: [parallel([no_op("one"), no_op("two")], name="X"), no_op("X_merger")], ["X_merger"] * 2),
    "a merger and a branch step named like it": (
        lambda: [parallel([no_op("X_merger"), no_op("two")], name="X")], ["X_merger"] * 2),
    "a condition node and a step named like it": (
        lambda: [if_else(always, no_op("yes"), no_op("no"), name="X"), no_op("X_condition")], ["X_condition"] * 2),
    "try and catch nodes and steps named like them": (
        lambda: [try_catch(no_op("body"), no_op("rescue"), name="T"), no_op("T_try"), no_op("T_catch")],
        ["T_try", "T_catch", "Try", "Catch"]),
    "a go-to's key source and a step named like it": (
        lambda: [goto("jump", "dest"), no_op("${dest}")], ["${dest}"] * 2),
    "a nested pipeline's steps and the outer ones": (
        lambda: [no_op("a"), subgraph(inner(no_op("a"), no_op("b")), name="S"), no_op("b")], ["a", "a", "b", "b"]),
    "a nested composite's branch step and an outer step": (
        lambda: [no_op("a"), subgraph(inner(if_else(always, no_op("a"), no_op("b"), name="C")), name="S")],
        ["a", "a"]),
    "a nested condition node and a nested step named like it": (
        lambda: [subgraph(inner(if_else(always, no_op("y"), no_op("n"), name="C"), no_op("C_condition")), name="S")],
        ["C_condition"] * 2),
    "one nested pipeline in two places": (
        lambda: [subgraph(shared := inner(no_op("x")), name="S1"), subgraph(shared, name="S2")], ["x", "x"]),
    "a squashed branch step and an outer step": (
        lambda: [no_op("a"), parallel([no_op("a"), no_op("b")], name="P")], ["a", "a"]),
    "a try body's composite and an outer step": (
        lambda: [no_op("a"), try_catch(if_else(always, no_op("a"), no_op("b"), name="C"), no_op("r"), name="T")],
        ["a", "a"]),
    "two squashed parallel steps of one name in two try bodies": (
        lambda: [try_catch(parallel([no_op("x")], name="P"), name="T1"),
                 try_catch(parallel([no_op("y")], name="P"), name="T2")],
        ["P_merger"] * 2),
}


@pytest.mark.parametrize("make_steps, shown", APART.values(), ids=APART.keys())
def test_distinct_nodes_never_share_an_id(mermaid, make_steps, shown):
    drawing = read_pipeline(mermaid, make_steps())
    for text in set(shown):
        ids = [node_id for node_id, label in drawing.nodes.items() if label == text]
        assert len(ids) == shown.count(text), f"{text!r} is drawn as {ids}"


def test_a_nested_pipelines_steps_are_drawn_inside_its_subgraph_under_ids_of_their_own(mermaid):
    drawing = read_pipeline(mermaid, [no_op("a"), subgraph(inner(no_op("a"), no_op("b")), name="S"), no_op("b")])
    _, inside = drawing.subgraph_titled("S")
    assert "a" not in inside and "b" not in inside
    assert sorted(drawing.nodes[node] for node in inside) == ["a", "b"]
    assert (inside[0], inside[1], "") in drawing.edges


@pytest.mark.parametrize("title, count", [("P", 2), ("dup", 2)])
def test_subgraphs_of_one_name_stay_apart(mermaid, title, count):
    steps = [
        try_catch(parallel([no_op("x")], name="P"), name="T1"), try_catch(parallel([no_op("y")], name="P"), name="T2"),
        subgraph(inner(if_else(always, no_op("yes"), no_op("no"), name="dup")), name="dup"),
    ]
    drawing = read_pipeline(mermaid, steps)
    assert len({subgraph_id for subgraph_id, shown, _ in drawing.subgraphs if shown == title}) == count
