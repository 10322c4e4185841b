"""Small steps and fixtures shared by the pipeline execution tests."""

import inspect

import pytest

from vorl_pipeline.steps.pipeline_step import BasePipelineStep


class FuncStep(BasePipelineStep):
    """A step whose update is `func(state, runtime, config)` (sync or async)."""

    def __init__(self, name, func, **kwargs):
        super().__init__(name, **kwargs)
        self.func = func

    async def execute(self, state, runtime, config=None):
        result = self.func(state, runtime, config)
        if inspect.isawaitable(result):
            result = await result
        return result


def add(name, key, amount=1):
    """A step adding `amount` to `state[key]` (0 when missing)."""
    return FuncStep(name, lambda state, runtime, config: {key: state.get(key, 0) + amount})


def fail(name, error):
    """A step that raises `error`."""

    def raise_it(state, runtime, config):
        raise error

    return FuncStep(name, raise_it)


class Spans:
    """The spans the pipeline's tracer finished, by name."""

    def __init__(self, exporter):
        self.exporter = exporter

    def named(self, name):
        return [span for span in self.exporter.get_finished_spans() if span.name == name]

    def one(self, name):
        (span,) = self.named(name)
        return span

    def names(self):
        return [span.name for span in self.exporter.get_finished_spans()]


@pytest.fixture
def spans(span_exporter):
    return Spans(span_exporter)
