"""Steps, conditions and a state type shared by the branching and interrupt step tests."""

from typing import Any, TypedDict

from langgraph.runtime import Runtime
from vorl_core import Component

from vorl_pipeline.steps.pipeline_step import BasePipelineStep


class RouteState(TypedDict, total=False):
    route: Any
    picked: str
    last: str
    answer: Any
    other: Any


class Mark(BasePipelineStep):
    """Appends its name to `ran` (shared by the steps of one test) and writes it under `last`."""

    def __init__(self, name, ran=None, writes="last", **kwargs):
        super().__init__(name, **kwargs)
        self.ran = [] if ran is None else ran
        self.writes = writes
        self.seen = []

    async def execute(self, state, runtime, config=None):
        self.ran.append(self.name)
        self.seen.append(dict(state))
        return {self.writes: self.name}

    @property
    def output_state_keys(self):
        return {self.writes}


class Opaque(BasePipelineStep):
    """A step that declares no output keys."""

    async def execute(self, state, runtime, config=None):
        return None


class Router(Component):
    """A router-like component: its async run returns a route string for the text it is given."""

    def __init__(self, routes):
        self.routes = routes
        self.calls = []

    async def _run(self, text, event_emitter=None):
        self.calls.append({"text": text, "event_emitter": event_emitter})
        return self.routes.get(text, "unknown")


class Recorder(Component):
    """A component condition that records its keyword arguments and returns a fixed route."""

    def __init__(self, route="a"):
        self.route = route
        self.calls = []

    async def _run(self, **kwargs):
        self.calls.append(kwargs)
        return self.route


def runtime(context=None):
    return Runtime(context=context)
