"""Builds and runs real LangGraph graphs from steps, chaining them the way a pipeline does."""

from typing import Any

from langgraph.graph import END, START, StateGraph


def build_graph(state_type: type, steps: list, context_schema: type = dict) -> StateGraph:
    """Adds each step after the previous endpoints; the last endpoints are joined to the end.

    Steps after a terminator are still added, behind its empty endpoints, so they are unreachable.
    """
    graph = StateGraph(state_type, context_schema=context_schema)
    endpoints: list[str] = [START]
    for step in steps:
        endpoints = step.add_to_graph(graph, endpoints)
    for endpoint in endpoints:
        graph.add_edge(endpoint, END)
    return graph


async def run_steps(state_type: type, steps: list, state: dict, context: Any = None, config: dict | None = None):
    compiled = build_graph(state_type, steps).compile()
    return await compiled.ainvoke(state, config=config, context=context)
