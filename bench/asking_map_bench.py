"""An asking map: each item works a while, the first one longest, then calls interrupt(), and the thread is
answered until it ends. The items share one graph task, so they ask one question a run, in item order; the peer
is the same work written by hand with LangGraph's `Send`, one task per item, all asking in its first run. Prints
the seconds per invocation of either, the invocations of a thread and how often each item started in it."""

import asyncio
import collections
import operator
import time
import uuid
from typing import Annotated, Any, TypedDict

from langgraph.checkpoint.memory import InMemorySaver
from langgraph.graph import END, START, StateGraph
from langgraph.types import Command, Send, interrupt

from bench.pairing import pair_async
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import map_reduce

ITEMS = 4
WORK = 0.02  # before each item's question; the first item works half as long again
ROUNDS = 5


class Mapped(TypedDict, total=False):
    items: list
    out: Any


class Fanned(TypedDict, total=False):
    out: Annotated[list, operator.add]


class Asking:
    """The items' work and question, counting each item's starts."""

    def __init__(self):
        self.starts = collections.Counter()

    async def ask(self, item):
        self.starts[item] += 1
        await asyncio.sleep(WORK * 1.5 if item == 0 else WORK)
        return interrupt(f"q{item}")


def answer(question):
    return f"for {question}"


def ours(asking):
    async def ask(data):
        return await asking.ask(data["item"])

    step = map_reduce("out", ask, input_map={"item": "items"}, name="ask")
    pipeline = Pipeline([step], state_type=Mapped, checkpointer=InMemorySaver())

    async def converse():
        thread, invocations = str(uuid.uuid4()), 1
        result = await pipeline.invoke({"items": list(range(ITEMS))}, thread_id=thread)
        while result.get("__interrupt__"):
            result = await pipeline.resume(thread, answer(result["__interrupt__"][0].value))
            invocations += 1
        assert result["out"] == [answer(f"q{item}") for item in range(ITEMS)], result
        return invocations

    return converse


def hand_written(asking):
    async def ask(task):
        return {"out": [(task["item"], await asking.ask(task["item"]))]}

    graph = StateGraph(Fanned)
    graph.add_node("ask", ask)
    graph.add_conditional_edges(START, lambda state: [Send("ask", {"item": item}) for item in range(ITEMS)], ["ask"])
    graph.add_edge("ask", END)
    compiled = graph.compile(checkpointer=InMemorySaver())

    async def converse():
        config, invocations = {"configurable": {"thread_id": str(uuid.uuid4())}}, 1
        result = await compiled.ainvoke({}, config)
        while result.get("__interrupt__"):
            replies = {question.id: answer(question.value) for question in result["__interrupt__"]}
            result = await compiled.ainvoke(Command(resume=replies), config)
            invocations += 1
        assert sorted(result["out"]) == [(item, answer(f"q{item}")) for item in range(ITEMS)], result
        return invocations

    return converse


async def per_invocation(converse):
    start = time.perf_counter()
    invocations = await converse()
    return (time.perf_counter() - start) / invocations


def one_thread(side):
    """The invocations of one thread of `side` (ours or hand_written) and its items' starts."""
    asking = Asking()
    invocations = asyncio.run(side(asking)())
    return invocations, [asking.starts[item] for item in range(ITEMS)]


def bench_asking_map():
    pairs = asyncio.run(pair_async(per_invocation, ours(Asking()), hand_written(Asking()), ROUNDS))
    (our_runs, our_starts), (their_runs, their_starts) = one_thread(ours), one_thread(hand_written)
    title = f"map of {ITEMS} items asking after {WORK * 1000:.0f} ms of work vs LangGraph Send"
    print(f"{title:<62} {pairs.our_median * 1e3:7.1f} ms vs {pairs.their_median * 1e3:7.1f} ms per invocation"
          f"  ratio {pairs.ratio:5.2f}  ({pairs.rounds} paired rounds)")
    print(f"{'':<62} a thread: ours {our_runs} invocations, {pairs.our_median * our_runs * 1e3:.0f} ms, "
          f"hand-written {their_runs}, {pairs.their_median * their_runs * 1e3:.0f} ms; "
          f"starts per item: ours {our_starts}, hand-written {their_starts}")


CASES = [bench_asking_map]

if __name__ == "__main__":
    for case in CASES:
        case()
