"""LogStep: finding the event emitter, what the messenger receives, and failures."""

import asyncio
import contextlib
import operator
from typing import Annotated, Any, TypedDict

import pytest
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver
from langgraph.runtime import Runtime
from pydantic import BaseModel, ConfigDict

from step_graphs import run_steps
from support.step_places import places
from vorl_core import EventEmitter
from vorl_pipeline.exceptions import PipelineRuntimeError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.log_step import LogStep
from vorl_pipeline.steps.step_error_handler.keep_step_error_handler import KeepStepErrorHandler
from vorl_pipeline.steps.step_error_handler.raise_step_error_handler import RaiseStepErrorHandler


class Sink:
    """An emitter that records the events it delivers."""

    def __init__(self):
        self.events = []
        self.emitter = EventEmitter([self.events.append])

    @property
    def texts(self):
        return [event.value for event in self.events]


class SpyMessenger:
    """Stands in for the messenger to show the exact arguments of `run`."""

    def __init__(self, is_template=True, variable_keys=(), failure=None):
        self.is_template = is_template
        self.variable_keys = list(variable_keys)
        self.failure = failure
        self.calls = []

    async def run(self, **kwargs):
        self.calls.append(kwargs)
        if self.failure is not None:
            raise self.failure


def runtime(context=None):
    return Runtime(context=context)


@contextlib.asynccontextmanager
async def saver(kind):
    if kind == "memory":
        yield InMemorySaver()
    else:
        async with AsyncSqliteSaver.from_conn_string(":memory:") as sqlite:
            yield sqlite


@pytest.mark.parametrize(
    ("state_has", "context_has", "emitted_by"),
    [
        (None, None, None),
        ("sink", None, "state"),
        ("sink", "sink", "context"),
        ("sink", "none", None),
        ("text", None, None),
        ("silent", None, None),
    ],
    ids=["none", "state", "context-wins", "context-none-hides-state", "not-an-emitter", "emitter-without-handlers"],
)
async def test_the_emitter_comes_from_the_context_then_the_state(state_has, context_has, emitted_by):
    sinks = {"state": Sink(), "context": Sink()}
    values = {"text": "not an emitter", "none": None, "silent": EventEmitter()}

    def entry(kind, source):
        if kind is None:
            return {}
        return {"event_emitter": sinks[source].emitter if kind == "sink" else values[kind]}

    step = LogStep("log", "hello")
    assert await step.execute(entry(state_has, "state"), runtime(entry(context_has, "context") or None)) is None
    assert {source: sink.texts for source, sink in sinks.items()} == {
        source: (["hello"] if source == emitted_by else []) for source in sinks
    }


async def test_template_variables_come_from_the_state_alone():
    sink = Sink()
    step = LogStep("log", "Found {count} documents for {query}")
    await step.execute({"count": 3, "event_emitter": sink.emitter}, runtime({"query": "from context"}))
    assert sink.texts == ["Found 3 documents for None"]


async def test_a_model_state_provides_the_emitter_and_the_values():
    class State(BaseModel):
        model_config = ConfigDict(arbitrary_types_allowed=True)
        event_emitter: EventEmitter
        count: int

    sink = Sink()
    await LogStep("log", "{count} left").execute(State(event_emitter=sink.emitter, count=2), runtime())
    assert sink.texts == ["2 left"]


@pytest.mark.parametrize(
    ("is_template", "emit_kwargs", "expected_keys"),
    [
        (True, None, {"event_emitter", "state_variables"}),
        (False, {}, {"event_emitter"}),
        (False, {"event_type": "progress"}, {"event_emitter", "emit_kwargs"}),
    ],
)
async def test_the_messenger_receives_only_the_arguments_that_apply(is_template, emit_kwargs, expected_keys):
    sink = Sink()
    step = LogStep("log", "{a}", is_template=is_template, emit_kwargs=emit_kwargs)
    step.messenger = SpyMessenger(is_template=is_template, variable_keys=["a", "b"])

    await step.execute({"a": 1, "event_emitter": sink.emitter}, runtime())

    (call,) = step.messenger.calls
    assert set(call) == expected_keys
    assert call["event_emitter"] is sink.emitter
    if is_template:
        assert call["state_variables"] == {"a": 1, "b": None}
    if emit_kwargs:
        assert call["emit_kwargs"] is step.emit_kwargs is emit_kwargs


async def test_emit_kwargs_reach_the_emission():
    sink = Sink()
    await LogStep("log", "plain", is_template=False, emit_kwargs={"event_type": "progress"}).execute(
        {"event_emitter": sink.emitter}, runtime()
    )
    assert [(event.value, event.type) for event in sink.events] == [("plain", "progress")]


async def test_a_failed_emission_becomes_a_runtime_error_with_its_cause():
    failure = RuntimeError("sink down")
    step = LogStep("announce", "hi")
    step.messenger = SpyMessenger(failure=failure)

    with pytest.raises(PipelineRuntimeError) as caught:
        await step.execute({"event_emitter": Sink().emitter}, runtime())

    assert str(caught.value) == (
        "Error in log step announce. Check the log message template and the state values it uses, then retry."
    )
    assert caught.value.__cause__ is failure


async def test_a_cancelled_emission_stays_a_cancellation():
    step = LogStep("announce", "hi")
    step.messenger = SpyMessenger(failure=asyncio.CancelledError())
    with pytest.raises(asyncio.CancelledError):
        await step.execute({"event_emitter": Sink().emitter}, runtime())


def test_fields_and_declared_keys():
    keep = KeepStepErrorHandler()
    step = LogStep("log", "{x}", error_handler=keep)
    assert step.error_handler is keep
    assert isinstance(LogStep("other", "x").error_handler, RaiseStepErrorHandler)
    assert (step.messenger.is_template, step.messenger.variable_keys) == (True, ["x"])
    assert step.emit_kwargs == {}
    assert step.output_state_keys == set()
    assert step.input_state_keys is None


class Logged(TypedDict, total=False):
    count: int
    event_emitter: Any


async def test_in_a_graph_the_given_error_handler_absorbs_a_failure():
    step = LogStep("announce", "hi", error_handler=KeepStepErrorHandler())
    step.messenger = SpyMessenger(failure=RuntimeError("sink down"))
    assert await run_steps(Logged, [step], {"count": 1}, context={"event_emitter": Sink().emitter}) == {"count": 1}


async def test_direct_runs_bypass_the_wrapper():
    sink = Sink()
    step = LogStep("log", "{count}", error_handler=KeepStepErrorHandler())
    assert await step.execute_direct({"count": 4}, runtime({"event_emitter": sink.emitter})) is None
    assert await step.execute_direct({"count": 5}, runtime()) is None
    assert sink.texts == ["4"]

    step.messenger = SpyMessenger(failure=RuntimeError("sink down"))
    with pytest.raises(PipelineRuntimeError):  # the keep handler is not consulted
        await step.execute_direct({"event_emitter": sink.emitter}, runtime())


class Trailed(TypedDict, total=False):
    count: int
    trail: Annotated[list, operator.add]


LOG_PLACES = places(Trailed, ["count", "trail"])


@pytest.mark.parametrize("saver_kind", ["memory", "sqlite"])
@pytest.mark.parametrize("place", list(LOG_PLACES))
async def test_in_a_graph_a_failed_emission_becomes_a_runtime_error_with_its_cause(place, saver_kind):
    failure = RuntimeError("sink down")
    step = LogStep("announce", "hi")
    step.messenger = SpyMessenger(failure=failure)
    async with saver(saver_kind) as checkpointer:
        pipeline = Pipeline(LOG_PLACES[place](step), state_type=Trailed, checkpointer=checkpointer)
        with pytest.raises(Exception) as caught:
            await pipeline.invoke({"count": 1, "trail": ["start"]}, thread_id="failed",
                                  context={"event_emitter": Sink().emitter})
    chain = [caught.value]
    while chain[-1].__cause__ is not None or chain[-1].__context__ is not None:
        chain.append(chain[-1].__cause__ or chain[-1].__context__)
    # the error handler's error is raised from the step's own
    raised = next(error for error in chain if str(error).startswith("Error in log step announce."))
    assert isinstance(raised, PipelineRuntimeError)
    assert raised.__cause__ is failure
