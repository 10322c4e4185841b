"""Steps under test and a runner that wires them into a real LangGraph graph."""

from typing import Any, TypedDict

from langgraph.graph import END, START, StateGraph

from vorl_pipeline.steps.pipeline_step import BasePipelineStep


class State(TypedDict, total=False):
    count: int
    text: str
    answer: Any


class AddOne(BasePipelineStep):
    """Counts its runs in the state."""

    async def execute(self, state, runtime, config=None):
        return {"count": state.get("count", 0) + 1}


class Failing(BasePipelineStep):
    """Raises a new error from `make_error` on each of its first `failures` runs, then counts."""

    def __init__(self, name, make_error, failures=10**9, **kwargs):
        super().__init__(name, **kwargs)
        self.make_error = make_error
        self.failures = failures
        self.runs = 0

    async def execute(self, state, runtime, config=None):
        self.runs += 1
        if self.runs <= self.failures:
            raise self.make_error()
        return {"count": state.get("count", 0) + 1}


async def run_steps(*steps, state=None, config=None):
    """Adds the steps in order to a new graph, compiles it and awaits ainvoke."""
    graph = StateGraph(State)
    endpoints = [START]
    for step in steps:
        endpoints = step.add_to_graph(graph, endpoints)
    for endpoint in endpoints:
        graph.add_edge(endpoint, END)
    return await graph.compile().ainvoke({} if state is None else state, config)
