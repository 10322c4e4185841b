"""Small steps and a state for the go-to, do-while and try-catch tests."""

from typing import Any, TypedDict

from vorl_pipeline.steps.pipeline_step import BasePipelineStep


class FlowState(TypedDict, total=False):
    n: int
    trail: list
    dest: str
    picked: str
    more: str
    error: str
    a: int
    b: int
    x: Any
    event_emitter: Any


class Mark(BasePipelineStep):
    """Counts its runs in `n`, appends its name to `trail`, writes `writes`, and keeps the states it saw."""

    def __init__(self, name, writes=None, **kwargs):
        super().__init__(name, **kwargs)
        self.writes = dict(writes or {})
        self.seen = []

    @property
    def output_state_keys(self):
        return {"n", "trail", *self.writes}

    async def execute(self, state, runtime, config=None):
        self.seen.append(dict(state))
        return {"n": state.get("n", 0) + 1, "trail": [*state.get("trail", []), self.name], **self.writes}


class Raise(BasePipelineStep):
    """Raises `error` (an exception, or a callable making one) every time it runs."""

    def __init__(self, name, error, **kwargs):
        super().__init__(name, **kwargs)
        self.error = error

    @property
    def output_state_keys(self):
        return set()

    async def execute(self, state, runtime, config=None):
        raise self.error() if callable(self.error) else self.error


class Opaque(BasePipelineStep):
    """Writes nothing, but does not say so."""

    async def execute(self, state, runtime, config=None):
        return None
