"""Pipeline.invoke against the same user work hand-written on LangGraph, for every leaf step kind: chains of
1 and 20 steps, the cost per node and per invocation beyond LangGraph, the kind's step nodes alone in the
hand-written graph (what a node costs without the pipeline around the graph), throughput under 1,000 concurrent
invocations, an expanded parallel step of 100 branches against `Send`, nesting through full graph runs, and chains
of copy and bundle steps over a 100,000-item list.

Every case runs once without a tracer provider and once with the OpenTelemetry SDK; the SDK cases run in a
child process, since a tracer provider cannot be removed once it is installed. With the SDK, the hand-written
side opens in Python the spans a pipeline opens, with the same attributes, events and status.

`--instructions [kind | parallel | nesting ...]` counts instructions instead of time (under valgrind, which load
does not change): each side runs in its own process with hash randomisation and address randomisation off, once with the
measured calls and once without, so that imports, set-up and warm-up cancel; the collector is off during the
measured calls. `--instructions throughput [kind ...]` counts the throughput case the same way, once with the collector
on, since what it collects over the invocations in flight is part of that cost, and once with it off, since where its
full collections fall (between rounds or while a round is in flight) swings that part; `sdk` among the names counts
with the SDK.
"""

import asyncio
import contextvars
import gc
import operator
import os
import re
import statistics
import subprocess
import sys
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Annotated, TypedDict

from langgraph.graph import END, START, StateGraph
from langgraph.types import RetryPolicy, Send
from opentelemetry.trace import Status, StatusCode

from bench.counting import Increment, interleaved, per_call
from bench.pairing import ROUNDS, Pairs, pair_async, report_rates, report_times
from vorl_core import Component, EventEmitter, Messenger
from vorl_core.retry import RetryConfig
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import bundle, copy, log, parallel, step, subgraph, transform
from vorl_pipeline.steps.pipeline_step import BasePipelineStep

LONG = 20
CONCURRENT = 1_000
# Many short rounds steady the median of a long chain more than a few long ones; 7 throughput rounds cannot
# tell 0.95 from 1.0 on a shared machine, nor can 15 on a loaded one (a full collection while a round's invocations
# are in flight costs several percent of it): `--instructions throughput` counts that case instead.
LONG_ROUNDS, LONG_CALLS = 75, 10
THROUGHPUT_ROUNDS = 15
BRANCHES = 100
NESTING = (1, 4)
RECURSION_LIMIT = 200
THREAD_ID = contextvars.ContextVar("thread_id")  # the hand-written side's thread id, for its spans
TRACER = None  # the SDK tracer in the child process


class Counted(TypedDict, total=False):
    count: int
    packed: dict


class Fanned(TypedDict, total=False):
    results: Annotated[list, operator.add]


class Listed(TypedDict, total=False):
    items: list
    copied: list
    packed: dict


# ---------------------------------------------------------------- the user work of each step kind


async def add_one(inputs):
    return inputs["count"] + 1


class AddOne(Component):
    async def _run(self, count):
        return count + 1


def copied(inputs):
    return inputs["count"]


def packed(inputs):
    return {"count": inputs["count"]}


EMITTER = EventEmitter([lambda event: None])
MESSENGER = Messenger("counted {count}")


class Kind:
    """A step kind: its pipeline steps, the hand-written LangGraph node doing the same work, the state a
    run starts from and what it ends with."""

    def __init__(self, name, make_step, node, count_per_step, context=None):
        self.name, self.make_step, self.node, self.count_per_step = name, make_step, node, count_per_step
        self.context = context

    def expected(self, length):
        result = {"count": self.count_per_step * length}
        if self.name == "bundle":
            result["packed"] = {"count": 0}
        return result

    def pipeline(self, length):
        steps = [self.make_step(f"step_{index}") for index in range(length)]
        pipeline = Pipeline(steps, state_type=Counted, name="bench", recursion_limit=RECURSION_LIMIT)
        if self.context is None:
            return pipeline.invoke
        return lambda state: pipeline.invoke(state, context=self.context)

    def hand_written(self, length):
        return self.chain(length, lambda name: traced(name, self.node))

    def step_nodes(self, length):
        """The hand-written chain with the pipeline's step nodes in place of the hand-written ones: what a node
        costs, without the pipeline around the graph."""
        return self.chain(length, lambda name: added_node(self.make_step(name)))

    def chain(self, length, node_named):
        return chain(Counted, length, node_named, self.context)


def chain(state_type, length, node_named, context=None):
    """The invocation of a hand-written chain of `length` nodes named step_0, step_1, ..."""
    graph = StateGraph(state_type)
    previous = START
    for index in range(length):
        graph.add_node(f"step_{index}", node_named(f"step_{index}"))
        graph.add_edge(previous, f"step_{index}")
        previous = f"step_{index}"
    graph.add_edge(previous, END)
    return invocation(graph.compile().with_config(recursion_limit=RECURSION_LIMIT), length, context)


def added_node(step):
    """The node the step adds to a graph, as it added it."""
    graph = StateGraph(Counted)
    step.add_to_graph(graph, [])
    return graph.nodes[step.name].runnable


async def increment_node(state):
    return {"count": state["count"] + 1}


async def transform_node(state):
    return {"count": await add_one({"count": state["count"]})}


COMPONENT = AddOne()


async def component_node(state):
    return {"count": await COMPONENT.run(count=state["count"])}


async def log_node(state, runtime):
    await MESSENGER.run(event_emitter=runtime.context["event_emitter"], state_variables={"count": state["count"]})


def copy_node(state):
    return {"count": copied({"count": state["count"]})}


def bundle_node(state):
    return {"packed": packed({"count": state["count"]})}


KINDS = [
    Kind("subclass", Increment, increment_node, 1),
    Kind("transform", lambda name: transform(add_one, ["count"], output_state="count", name=name), transform_node, 1),
    Kind("step(component)", lambda name: step(COMPONENT, "count", {"count": "count"}, name=name), component_node, 1),
    Kind("log", lambda name: log("counted {count}", name=name), log_node, 0, context={"event_emitter": EMITTER}),
    Kind("copy", lambda name: copy("count", "count", name=name), copy_node, 0),
    Kind("bundle", lambda name: bundle(["count"], "packed", name=name), bundle_node, 0),
]


# ---------------------------------------------------------------- the hand-written side's spans


def state_keys(state):
    return ",".join(sorted(state))


def traced(name, node):
    """`node` as is, or, with the SDK tracer, inside the span a step node opens."""
    if TRACER is None:
        return node
    takes_runtime = node.__code__.co_argcount == 2
    is_async = asyncio.iscoroutinefunction(node)

    def describe(span, state):
        span.set_attributes({
            "vorl.step.name": name,
            "vorl.step.type": "Step",
            "vorl.step.has_cache": False,
            "vorl.step.error_handler_type": "RaiseStepErrorHandler",
            "vorl.step.has_retry_policy": False,
            "vorl.thread_id": THREAD_ID.get("unknown"),
            "vorl.input_state_keys": state_keys(state),
        })
        summary = {key: type(value).__name__ for key, value in state.items()}
        span.add_event("vorl.step.entry", attributes={"state_summary": repr(summary)})

    def succeed(span, update):
        if update is not None:
            span.set_attribute("vorl.output_state_keys", state_keys(update))
        span.add_event("vorl.step.exit", attributes={"status": "success_with_update"})
        span.set_status(Status(StatusCode.OK))
        return update

    if is_async:
        async def traced_node(state, runtime):
            with TRACER.start_as_current_span(f"pipeline.step.{name}") as span:
                describe(span, state)
                update = await (node(state, runtime) if takes_runtime else node(state))
                return succeed(span, update)
    else:
        def traced_node(state, runtime):
            with TRACER.start_as_current_span(f"pipeline.step.{name}") as span:
                describe(span, state)
                return succeed(span, node(state, runtime) if takes_runtime else node(state))
    return traced_node


def invocation(app, length, context=None):
    """The compiled graph's ainvoke; with the SDK tracer, inside the span an invocation opens."""
    if TRACER is None:
        return lambda state: app.ainvoke(state, context=context)

    async def invoke(state):
        with TRACER.start_as_current_span("pipeline.invoke.bench") as span:
            thread_id = str(uuid.uuid4())
            span.set_attributes({
                "vorl.pipeline.name": "bench",
                "vorl.pipeline.step_count": length,
                "vorl.pipeline.recursion_limit": RECURSION_LIMIT,
                "vorl.thread_id": thread_id,
                "vorl.input_state_keys": state_keys(state),
            })
            token = THREAD_ID.set(thread_id)
            try:
                final_state = await app.ainvoke(state, context=context)
            finally:
                THREAD_ID.reset(token)
            span.set_attribute("vorl.output_state_keys", state_keys(final_state))
            span.set_status(Status(StatusCode.OK))
            return final_state

    return invoke


# ---------------------------------------------------------------- the cases


async def throughput(call, expected):
    """Invocations per second with CONCURRENT invocations in flight at once."""
    start = time.perf_counter()
    results = await asyncio.gather(*(call({"count": 0}) for _ in range(CONCURRENT)))
    elapsed = time.perf_counter() - start
    assert all(result == expected for result in results)
    return CONCURRENT / elapsed


def collections_so_far():
    """The collector's runs so far, by generation (young, middle, full)."""
    return [generation["collections"] for generation in gc.get_stats()]


async def paired_throughput(ours, theirs, expected, rounds):
    """Pairs of rates, and the collector's runs per CONCURRENT invocations of each side by generation: where the
    concurrent case pays beyond the code it runs (a full collection walks every object of the invocations in flight)."""
    collections = {ours: [0, 0, 0], theirs: [0, 0, 0]}

    async def measure(call):
        before = collections_so_far()
        rate = await throughput(call, expected)
        collections[call] = [total + after - start
                             for total, start, after in zip(collections[call], before, collections_so_far())]
        return rate

    pairs = await pair_async(measure, ours, theirs, rounds)
    # the warm-up segment of each side is counted too: one more than the rounds
    return pairs, [[count / (rounds + 1) for count in collections[side]] for side in (ours, theirs)]


def report_collections(ours, theirs):
    def shown(counts):
        return "/".join(f"{count:.1f}" for count in counts)

    print(f"{'':<62} collections per {CONCURRENT} invocations (young/middle/full): {shown(ours)} vs {shown(theirs)}")


def bench_step_kinds(label):
    for kind in KINDS:
        short = asyncio.run(interleaved(kind.pipeline(1), kind.hand_written(1), kind.expected(1)))
        long = asyncio.run(interleaved(kind.pipeline(LONG), kind.hand_written(LONG), kind.expected(LONG),
                                      rounds=LONG_ROUNDS, calls=LONG_CALLS))
        report_times(f"{kind.name}: invoke of 1 step{label}", short, "LangGraph")
        report_times(f"{kind.name}: invoke of {LONG} steps{label}", long, "LangGraph")
        nodes = asyncio.run(interleaved(kind.step_nodes(LONG), kind.hand_written(LONG), kind.expected(LONG),
                                       rounds=LONG_ROUNDS, calls=LONG_CALLS))
        report_times(f"{kind.name}: its step nodes in the hand-written graph{label}", nodes, "LangGraph")
        per_node = (long.difference - short.difference) / (LONG - 1)
        print(f"{'':<62} beyond LangGraph: {per_node * 1e6:6.2f} us per node, "
              f"{(short.difference - per_node) * 1e6:6.1f} us per invocation")
        rates, (ours, theirs) = asyncio.run(paired_throughput(kind.pipeline(3), kind.hand_written(3),
                                                              kind.expected(3), rounds=THROUGHPUT_ROUNDS))
        report_rates(f"{kind.name}: throughput, {CONCURRENT} concurrent 3-step invocations{label}", rates, "LangGraph")
        report_collections(ours, theirs)


class Branch(BasePipelineStep):
    def __init__(self, index):
        super().__init__(f"b{index}")
        self.index = index

    async def execute(self, state, runtime, config=None):
        return {"results": [self.index]}

    @property
    def output_state_keys(self):
        return {"results"}


def static_fan_out():
    """The invocation of the expanded step's own wiring written on LangGraph: a node per branch after START, and
    one fan-in edge from all of them into a merger node that adds nothing."""
    def branch(index):
        async def work(state):
            return {"results": [index]}

        return work

    async def merge(state):
        return None

    graph = StateGraph(Fanned)
    names = [f"b{index}" for index in range(BRANCHES)]
    for index, name in enumerate(names):
        graph.add_node(name, traced(name, branch(index)))
        graph.add_edge(START, name)
    graph.add_node("fan_merger", merge)
    graph.add_edge(names, "fan_merger")
    graph.add_edge("fan_merger", END)
    return invocation(graph.compile(), 1)


def fan_out_sides():
    """The expanded parallel step of BRANCHES branches and its peers, by side: (call, expected result). The
    peers are the same work fanned out with `Send` and the step's own wiring written by hand, each run inside the
    span of an invocation with the SDK, as the pipeline's is."""
    branches = parallel([Branch(index) for index in range(BRANCHES)], squash=False, name="fan")
    pipeline = Pipeline([branches], state_type=Fanned)

    async def work(task):
        return {"results": [task["i"]]}

    graph = StateGraph(Fanned)
    graph.add_node("work", traced("work", work))
    graph.add_conditional_edges(START, lambda state: [Send("work", {"i": i}) for i in range(BRANCHES)], ["work"])
    graph.add_edge("work", END)

    def sorted_results(invoke):
        async def run(state):
            return {"results": sorted((await invoke(state))["results"])}

        return run

    expected = {"results": list(range(BRANCHES))}
    return {"ours": (sorted_results(pipeline.invoke), expected),
            "send": (sorted_results(invocation(graph.compile(), 1)), expected),
            "wired": (sorted_results(static_fan_out()), expected)}


def bench_parallel_branches(label):
    sides = fan_out_sides()
    (ours, expected), (send, _), (wired, _) = sides["ours"], sides["send"], sides["wired"]
    pairs = asyncio.run(interleaved(ours, send, expected, state={}, calls=20))
    report_times(f"expanded parallel step of {BRANCHES} branches{label}", pairs, "LangGraph Send")
    pairs = asyncio.run(interleaved(ours, wired, expected, state={}, calls=20))
    report_times(f"  the same against its wiring by hand{label}", pairs, "LangGraph fan-out")


def nested(depth):
    """A pipeline nesting `depth` levels of pipelines through subgraph steps, each level run as a full graph
    (its steps carry a retry policy, which keeps a nested pipeline off the direct path)."""
    retry = RetryConfig(max_retries=1)
    inner = Pipeline([Increment("leaf", retry_config=retry)], state_type=Counted, name="level_0")
    for level in range(1, depth + 1):
        inner = Pipeline([subgraph(inner, name=f"sub_{level}", retry_config=retry)], state_type=Counted,
                         name=f"level_{level}")
    return inner.invoke


def nested_hand_written(depth):
    """The same nesting on LangGraph: each level a node that invokes the compiled graph below it (with the SDK,
    inside the spans of a step node and of an invocation, as each level of pipelines opens)."""
    policy = RetryPolicy(max_attempts=2)

    def level_graph(name, node):
        graph = StateGraph(Counted)
        graph.add_node(name, traced(name, node), retry_policy=policy)
        graph.add_edge(START, name)
        graph.add_edge(name, END)
        return invocation(graph.compile(), 1)

    def runner(inner):
        async def run_inner(state):
            return await inner(state)

        return run_inner

    inner = level_graph("leaf", increment_node)
    for level in range(1, depth + 1):
        inner = level_graph(f"sub_{level}", runner(inner))
    return inner


async def nesting_rounds(rounds=ROUNDS):
    """Per round, seconds per call of both sides at both depths, timed one after the other: (pairs of the deep
    runs, pairs of the cost per level, the deep run less the shallow one over the levels between)."""
    shallow, deep = NESTING
    calls = [nested(shallow), nested_hand_written(shallow), nested(deep), nested_hand_written(deep)]
    for call in calls:
        await per_call(call, 1)
    whole, per_level = Pairs(), Pairs()
    for _ in range(rounds):
        ours_low, theirs_low, ours_high, theirs_high = [await per_call(call, 1) for call in calls]
        whole.add(ours_high, theirs_high)
        per_level.add((ours_high - ours_low) / (deep - shallow), (theirs_high - theirs_low) / (deep - shallow))
    return whole, per_level


def bench_nesting(label):
    whole, per_level = asyncio.run(nesting_rounds())
    report_times(f"pipelines nested {NESTING[1]} levels deep, full graph runs{label}", whole, "LangGraph subgraphs")
    report_times(f"  cost per level of nesting{label}", per_level, "LangGraph subgraphs")


LARGE_ITEMS = list(range(100_000))
LARGE_CHAIN = 10


def copy_items(state):
    return {"copied": state["items"]}


def bundle_items(state):
    return {"packed": {"items": state["items"]}}


def large_value_sides():
    """Chains of LARGE_CHAIN copy and bundle steps over a state holding LARGE_ITEMS, and the same chains written
    on LangGraph, by side ("copy", "copy by hand", ...): (call, expected result)."""
    makes = {"copy": (lambda name: copy("items", "copied", name=name), copy_items, {"copied": LARGE_ITEMS}),
             "bundle": (lambda name: bundle(["items"], "packed", name=name), bundle_items,
                        {"packed": {"items": LARGE_ITEMS}})}
    sides = {}
    for kind, (make_step, node, written) in makes.items():
        steps = [make_step(f"step_{index}") for index in range(LARGE_CHAIN)]
        pipeline = Pipeline(steps, state_type=Listed, name="bench", recursion_limit=RECURSION_LIMIT)
        expected = {"items": LARGE_ITEMS, **written}
        sides[kind] = (pipeline.invoke, expected)
        sides[f"{kind} by hand"] = (chain(Listed, LARGE_CHAIN, lambda name, node=node: traced(name, node)), expected)
    return sides


def bench_large_values(label):
    sides = large_value_sides()
    for kind in ("copy", "bundle"):
        (ours, expected), (theirs, _) = sides[kind], sides[f"{kind} by hand"]
        pairs = asyncio.run(interleaved(ours, theirs, expected, state={"items": LARGE_ITEMS}, calls=20))
        report_times(f"{kind}: {LARGE_CHAIN} steps over a {len(LARGE_ITEMS):,}-item list{label}", pairs, "LangGraph")


def run_all(label):
    print(f"(each figure: median of paired ratios; {ROUNDS} rounds unless said otherwise)")
    bench_step_kinds(label)
    bench_parallel_branches(label)
    bench_nesting(label)
    bench_large_values(label)


def bench_invoke_without_tracer_provider():
    run_all("")


def bench_invoke_with_sdk_tracing():
    root = Path(__file__).resolve().parent.parent
    subprocess.run([sys.executable, "-m", "bench.invoke_bench", "--sdk"], cwd=root, check=True)


COUNTED_CALLS = 60  # per counted run; fewer leave allocator and layout noise of several k per node
COUNTING_JOBS = 3  # counted runs at once
# Runs of each count, of which the median is kept: two runs of the same build and case differ by up to about
# 4M instructions (type-attribute-cache collisions fall differently), several k per node.
COUNTED_REPEATS = 3


# The chains a counted run may measure: the pipeline, its step nodes in the hand-written graph, the hand-written graph.
COUNTED_SIDES = {"ours": Kind.pipeline, "nodes": Kind.step_nodes, "theirs": Kind.hand_written}


def run_counted(kind_name, length, side, calls):
    """The child of a counted run of a step kind's chain."""
    kind = next(kind for kind in KINDS if kind.name == kind_name)
    call = COUNTED_SIDES[side](kind, length)
    run_counted_calls(call, {"count": 0}, kind.expected(length), calls)


def run_counted_throughput(kind_name, side, gathers, collector):
    """The child of a counted throughput run: a warm-up, then `gathers` rounds of CONCURRENT 3-step invocations in
    flight at once, the collector "on" or "off"."""
    kind = next(kind for kind in KINDS if kind.name == kind_name)
    call = kind.pipeline(3) if side == "ours" else kind.hand_written(3)

    async def main():
        for _ in range(ROUNDS):
            await call({"count": 0})
        gc.collect()
        if collector == "off":
            gc.disable()
        for _ in range(gathers):
            await throughput(call, kind.expected(3))

    asyncio.run(main())


def run_counted_calls(call, state, expected, calls):
    """A warm-up, then `calls` invocations of `call` with the collector off, since where its collections fall
    moves a count by several k per invocation between runs of the same code (what each side's garbage costs
    shows in the time figures)."""
    async def main():
        for _ in range(ROUNDS):
            result = await call(dict(state))
        assert result == expected, result
        gc.collect()
        gc.disable()
        try:
            for _ in range(calls):
                await call(dict(state))
        finally:
            gc.enable()

    asyncio.run(main())


def counted_instructions(arguments):
    """Instructions of one counted run, the whole process, of `python -m bench.invoke_bench *arguments`. The BLAS
    pools run one thread: an idle pool thread spins for a time that load decides, tens of millions of instructions
    a run."""
    command = ["setarch", "-R", "valgrind", "--tool=cachegrind", "--cache-sim=no", "--cachegrind-out-file=/dev/null",
               sys.executable, "-m", "bench.invoke_bench", *arguments]
    done = subprocess.run(command, cwd=Path(__file__).resolve().parent.parent, capture_output=True, text=True,
                          env={**os.environ, "PYTHONHASHSEED": "0", "OMP_NUM_THREADS": "1",
                               "OPENBLAS_NUM_THREADS": "1"}, check=True)
    return int(re.search(r"I\s+refs:\s+([\d,]+)", done.stderr).group(1).replace(",", ""))


def instructions(kind_name, length, side, calls):
    return counted_instructions(["--count", kind_name, str(length), side, str(calls)])


# Rounds of CONCURRENT invocations per counted throughput run. A counted run is the same on every repeat (hash and
# address randomisation off), so each is made once; where its full collections fall (while a round is in flight or
# between rounds) comes out the same each round, so the collector-on figure holds each side's own placement.
COUNTED_GATHERS = 3


def bench_throughput_instructions(kinds, sdk):
    """Instructions per invocation with CONCURRENT 3-step invocations in flight, the collector on and off, for each
    kind."""
    runs = [(kind.name, side, gathers, collector) for kind in kinds for side in ("ours", "theirs")
            for gathers, collector in ((0, "on"), (COUNTED_GATHERS, "on"), (COUNTED_GATHERS, "off"))]
    flags = ["sdk"] if sdk else []
    with ThreadPoolExecutor(COUNTING_JOBS) as pool:
        counts = list(pool.map(lambda run: counted_instructions(["--count-throughput", *map(str, run), *flags]), runs))
    counted = dict(zip(runs, counts))
    label = ", SDK tracing" if sdk else ""
    print(f"(instructions per invocation; each figure from a run of {COUNTED_GATHERS} rounds of {CONCURRENT} "
          f"concurrent invocations less a run of none)")
    for kind in kinds:
        for collector in ("on", "off"):
            ours, theirs = ((counted[kind.name, side, COUNTED_GATHERS, collector] - counted[kind.name, side, 0, "on"])
                            / (COUNTED_GATHERS * CONCURRENT) for side in ("ours", "theirs"))
            print(f"{kind.name}: throughput, {CONCURRENT} concurrent 3-step invocations{label}, collector {collector}: "
                  f"{ours / 1e3:8.1f}k vs {theirs / 1e3:8.1f}k LangGraph, rate ratio {theirs / ours:.3f}")


def bench_instructions(kinds):
    """Instructions per invocation of 1 and LONG steps, and per node beyond LangGraph, for each kind."""
    runs = [(kind.name, length, side, calls) for kind in kinds for side in ("ours", "theirs")
            for length in (1, LONG) for calls in (0, COUNTED_CALLS)]
    with ThreadPoolExecutor(COUNTING_JOBS) as pool:
        counts = list(pool.map(lambda run: instructions(*run), runs * COUNTED_REPEATS))
    counted = {run: statistics.median(counts[index::len(runs)]) for index, run in enumerate(runs)}
    print(f"(instructions; each figure from runs of {COUNTED_CALLS} invocations less runs of none, "
          f"the median of {COUNTED_REPEATS} runs each)")
    for kind in kinds:
        ours, theirs = ({length: per_invocation(counted, kind.name, length, side) for length in (1, LONG)}
                        for side in ("ours", "theirs"))
        beyond = ((ours[LONG] - ours[1]) - (theirs[LONG] - theirs[1])) / (LONG - 1)
        print(f"{kind.name}: 1 step {ours[1] / 1e3:8.1f}k vs {theirs[1] / 1e3:8.1f}k LangGraph, ratio "
              f"{ours[1] / theirs[1]:.3f}; {LONG} steps {ours[LONG] / 1e3:8.1f}k vs {theirs[LONG] / 1e3:8.1f}k, "
              f"ratio {ours[LONG] / theirs[LONG]:.3f}; beyond LangGraph {beyond / 1e3:6.2f}k per node")


def per_invocation(counted, kind_name, length, side):
    """Instructions per invocation: the counted run less the run of none, over the calls."""
    return (counted[kind_name, length, side, COUNTED_CALLS] - counted[kind_name, length, side, 0]) / COUNTED_CALLS


def nesting_sides():
    """Both sides of the nesting at both depths, by side ("ours1", "theirs4", ...): (call, expected result)."""
    sides = {}
    for depth in NESTING:
        sides[f"ours{depth}"] = (nested(depth), {"count": 1})
        sides[f"theirs{depth}"] = (nested_hand_written(depth), {"count": 1})
    return sides


# The shapes counted beside the step kinds: their sides, the state each call starts from, calls per counted run.
SHAPES = {"parallel": (fan_out_sides, {}, 10), "nesting": (nesting_sides, {"count": 0}, COUNTED_CALLS),
          "large": (large_value_sides, {"items": LARGE_ITEMS}, 10)}


def run_counted_shape(shape, side, calls):
    make_sides, state, _ = SHAPES[shape]
    call, expected = make_sides()[side]
    run_counted_calls(call, state, expected, calls)


def bench_shape_instructions(shapes):
    """Instructions per invocation of the expanded parallel step against `Send` and its wiring by hand, and per
    level of nesting against hand-written nested graphs."""
    runs = [(shape, side, calls) for shape in shapes for side in SHAPE_SIDES[shape]
            for calls in (0, SHAPES[shape][2])]
    with ThreadPoolExecutor(COUNTING_JOBS) as pool:
        counts = list(pool.map(lambda run: counted_instructions(["--count-shape", run[0], run[1], str(run[2])]),
                               runs * COUNTED_REPEATS))
    counted = {run: statistics.median(counts[index::len(runs)]) for index, run in enumerate(runs)}

    def per_invocation_of(shape, side):
        calls = SHAPES[shape][2]
        return (counted[shape, side, calls] - counted[shape, side, 0]) / calls

    print(f"(instructions per invocation; each figure from runs of the stated calls less runs of none, "
          f"the median of {COUNTED_REPEATS} runs each)")
    if "parallel" in shapes:
        ours = per_invocation_of("parallel", "ours")
        for peer, title in (("send", "LangGraph Send"), ("wired", "its wiring by hand")):
            theirs = per_invocation_of("parallel", peer)
            print(f"expanded parallel step of {BRANCHES} branches ({SHAPES['parallel'][2]} calls): {ours / 1e3:8.1f}k "
                  f"vs {theirs / 1e3:8.1f}k {title}, ratio {ours / theirs:.3f}")
    if "nesting" in shapes:
        shallow, deep = NESTING
        ours, theirs = ((per_invocation_of("nesting", f"{side}{deep}") - per_invocation_of("nesting", f"{side}{shallow}"))
                        / (deep - shallow) for side in ("ours", "theirs"))
        print(f"cost per level of nesting ({SHAPES['nesting'][2]} calls): {ours / 1e3:8.1f}k vs {theirs / 1e3:8.1f}k "
              f"LangGraph subgraphs, ratio {ours / theirs:.3f}, beyond LangGraph {(ours - theirs) / 1e3:6.2f}k")
    if "large" in shapes:
        for kind in ("copy", "bundle"):
            ours, theirs = per_invocation_of("large", kind), per_invocation_of("large", f"{kind} by hand")
            print(f"{kind}: {LARGE_CHAIN} steps over a {len(LARGE_ITEMS):,}-item list ({SHAPES['large'][2]} calls): "
                  f"{ours / 1e3:8.1f}k vs {theirs / 1e3:8.1f}k LangGraph, ratio {ours / theirs:.3f}")


SHAPE_SIDES = {"parallel": ("ours", "send", "wired"),
               "nesting": tuple(f"{side}{depth}" for depth in NESTING for side in ("ours", "theirs")),
               "large": ("copy", "copy by hand", "bundle", "bundle by hand")}


CASES = [bench_invoke_without_tracer_provider, bench_invoke_with_sdk_tracing]


def install_sdk_tracer():
    """Installs the OpenTelemetry SDK as the tracer provider and sets the hand-written side's tracer from it."""
    global TRACER
    from opentelemetry import trace
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor, SpanExporter, SpanExportResult

    class Discarding(SpanExporter):
        """Exports each span synchronously and keeps none, so that memory stays flat over the rounds."""

        def export(self, spans):
            return SpanExportResult.SUCCESS

    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(Discarding()))
    trace.set_tracer_provider(provider)
    TRACER = trace.get_tracer("bench")


CASE_NAMES = [kind.name for kind in KINDS] + list(SHAPES)


def refuse_unknown_names(named, known):
    """Stops the run when a name on the command line names no case, rather than running every case."""
    unknown = [name for name in named if name not in known]
    if unknown:
        sys.exit(f"unknown case {', '.join(map(repr, unknown))}; the cases are: {', '.join(known)}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--count"]:
        run_counted(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]))
    elif sys.argv[1:2] == ["--count-shape"]:
        run_counted_shape(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif sys.argv[1:2] == ["--count-throughput"]:
        if sys.argv[6:] == ["sdk"]:
            install_sdk_tracer()
        run_counted_throughput(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
    elif sys.argv[1:2] == ["--instructions"]:
        named = sys.argv[2:]
        refuse_unknown_names(named, CASE_NAMES + ["throughput", "sdk"])
        kinds = [kind for kind in KINDS if kind.name in named] or KINDS
        if "throughput" in named:
            bench_throughput_instructions(kinds, sdk="sdk" in named)
        else:
            if not named or set(named) - set(SHAPES):
                bench_instructions(kinds)
            if not named or set(named) & set(SHAPES):
                bench_shape_instructions([shape for shape in SHAPES if shape in named] or list(SHAPES))
    elif "--sdk" in sys.argv:
        install_sdk_tracer()
        run_all(", SDK tracing")
    else:
        only = sys.argv[1:]  # e.g. `python -m bench.invoke_bench subclass nesting` runs the cases named
        if only:
            refuse_unknown_names(only, CASE_NAMES)
            KINDS[:] = [kind for kind in KINDS if kind.name in only]
            bench_step_kinds("")
            for shape, case in (("parallel", bench_parallel_branches), ("nesting", bench_nesting),
                                ("large", bench_large_values)):
                if shape in only:
                    case("")
        else:
            for case in CASES:
                case()
