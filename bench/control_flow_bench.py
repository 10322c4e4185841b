"""Control-flow steps (if-else, while-do, try-catch) added to a graph against two hand-written LangGraph
graphs doing the same user work: the graph a user would write (a conditional edge, a node calling the work
inside try/except) and a graph of the same shape as ours (the same nodes and supersteps, plain Python nodes)."""

import asyncio
import functools
import itertools
import re
import subprocess
import sys
import tempfile
from functools import partial
from pathlib import Path

from langgraph.checkpoint.memory import InMemorySaver
from langgraph.graph import END, START, StateGraph
from langgraph.types import Command

from bench.counting import Counter, Increment, chain, increment, interleaved
from bench.pairing import report_times
from vorl_pipeline.steps import if_else, try_catch, while_do

STEPS = 20  # if-else and try-catch steps in a chain; passes of the loop
ROUNDS, CALLS = 11, 50
LIMIT = {"recursion_limit": 10_000}


async def holds(data):
    return True


async def again(data):
    return data["count"] < STEPS


def compiled(graph, saver):
    """The graph's `ainvoke` with a recursion limit the loop cannot reach; with a saver, on a new thread each call."""
    if not saver:
        return partial(graph.compile().ainvoke, config=LIMIT)
    app, threads = graph.compile(checkpointer=InMemorySaver()), itertools.count()
    return lambda state: app.ainvoke(state, {**LIMIT, "configurable": {"thread_id": str(next(threads))}})


def of_steps(steps):
    graph = StateGraph(Counter)
    endpoints = [START]
    for made in steps:
        endpoints = made.add_to_graph(graph, endpoints)
    for endpoint in endpoints:
        graph.add_edge(endpoint, END)
    return graph


# ---- if-else: a decision, the branch taken, the join

def if_else_steps():
    return of_steps(if_else(holds, Increment(f"yes_{index}"), Increment(f"no_{index}"), name=f"choose_{index}")
                    for index in range(STEPS))


def if_else_by_hand():
    """A conditional edge into one of two nodes."""
    graph = StateGraph(Counter)
    sources = [START]
    for index in range(STEPS):
        yes, no = f"yes_{index}", f"no_{index}"

        async def route(state, yes=yes, no=no):
            return yes if await holds(state) else no

        graph.add_node(yes, increment)
        graph.add_node(no, increment)
        for source in sources:
            graph.add_conditional_edges(source, route, [yes, no])
        sources = [yes, no]
    for source in sources:
        graph.add_edge(source, END)
    return graph


def pass_through(state):
    return None


def if_else_same_shape():
    """A decision node jumping to one of two nodes, which meet at a join node."""
    graph = StateGraph(Counter)
    previous = START
    for index in range(STEPS):
        decision, yes, no, join = f"choose_{index}", f"yes_{index}", f"no_{index}", f"choose_{index}__merge"

        async def decide(state, yes=yes, no=no):
            return Command(goto=yes if await holds(state) else no)

        graph.add_node(decision, decide, destinations=(yes, no))
        graph.add_node(yes, increment)
        graph.add_node(no, increment)
        graph.add_node(join, pass_through)
        graph.add_edge(previous, decision)
        graph.add_edge(yes, join)
        graph.add_edge(no, join)
        previous = join
    graph.add_edge(previous, END)
    return graph


# ---- while-do: an entry, the body, the condition

def while_do_steps():
    return of_steps([while_do(Increment("body"), again, name="loop")])


def while_do_by_hand():
    """A node with a conditional edge back to itself."""
    graph = StateGraph(Counter)

    async def route(state):
        return "body" if await again(state) else END

    graph.add_node("body", increment)
    graph.add_edge(START, "body")
    graph.add_conditional_edges("body", route, ["body", END])
    return graph


def while_do_same_shape():
    """An entry node, the body, and a condition node jumping back to the entry or on out of the loop."""
    graph = StateGraph(Counter)

    async def condition(state):
        return Command(goto="loop" if await again(state) else END)

    graph.add_node("loop", pass_through)
    graph.add_node("body", increment)
    graph.add_node("loop__loop_condition", condition, destinations=("loop", END))
    graph.add_edge(START, "loop")
    graph.add_edge("loop", "body")
    graph.add_edge("body", "loop__loop_condition")
    return graph


# ---- try-catch: the body run inside the step's node

def try_catch_steps():
    return of_steps(try_catch(Increment(f"body_{index}"), name=f"guard_{index}") for index in range(STEPS))


async def guarded(state):
    try:
        return await increment(state)
    except Exception:
        return None


def try_catch_by_hand():
    """A node calling the work inside try/except."""
    return chain(STEPS, guarded, "guard")


CASES_BY_STEP = {
    "if_else": (if_else_steps, {"by hand": if_else_by_hand, "same shape": if_else_same_shape}),
    "while_do": (while_do_steps, {"by hand": while_do_by_hand, "same shape": while_do_same_shape}),
    "try_catch": (try_catch_steps, {"by hand (try/except node)": try_catch_by_hand}),
}


def bench_control_flow():
    for kind, (ours, peers) in CASES_BY_STEP.items():
        for saver in (False, True):
            for peer, theirs in peers.items():
                pairs = asyncio.run(interleaved(compiled(ours(), saver), compiled(theirs(), saver), STEPS,
                                                rounds=ROUNDS, calls=CALLS))
                where = ", InMemorySaver" if saver else ""
                report_times(f"{kind} x{STEPS}{where} vs {peer}", pairs, "LangGraph")


# ---- instruction counts: callgrind counts only inside functools.reduce, which runs the measured calls

COUNTED_CALLS = 5


def run_counted(kind, peer):
    """Invokes one graph of a case COUNTED_CALLS times inside functools.reduce, after one call outside it."""
    ours, peers = CASES_BY_STEP[kind]
    call = compiled((peers[peer] if peer else ours)(), saver=False)

    async def calls(count):
        for _ in range(count):
            await call({"count": 0})

    asyncio.run(calls(1))
    functools.reduce(lambda _, count: asyncio.run(calls(count)), [COUNTED_CALLS], None)


def instructions(kind, peer=""):
    """Instructions per invoke of one graph of a case, as callgrind counts them."""
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["valgrind", "--tool=callgrind", "--toggle-collect=functools_reduce",
                        f"--callgrind-out-file={out}/counts", sys.executable, "-m", "bench.control_flow_bench",
                        "--counted", kind, peer], check=True, capture_output=True, cwd=Path(__file__).parent.parent)
        totals = re.search(r"^totals: (\d+)", Path(out, "counts").read_text(), re.MULTILINE)
    return int(totals.group(1)) / COUNTED_CALLS


def bench_control_flow_instructions():
    for kind, (_, peers) in CASES_BY_STEP.items():
        ours = instructions(kind)
        for peer in peers:
            theirs = instructions(kind, peer)
            print(f"{kind} x{STEPS} vs {peer:<40} {ours:12,.0f} vs {theirs:12,.0f} instructions per invoke"
                  f"  ratio {ours / theirs:5.3f}  ({(ours - theirs) / STEPS:9,.0f} per step)")


CASES = [bench_control_flow, bench_control_flow_instructions]

if __name__ == "__main__":
    if sys.argv[1:2] == ["--counted"]:
        run_counted(*sys.argv[2:4])
    else:
        for case in CASES:
            case()
