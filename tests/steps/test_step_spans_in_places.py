"""A leaf step's span wherever the step stands (alone, a branch, a branch list, a try body, a squashed or an
expanded branch, a nested pipeline), with a reducer key in the state, on both savers: the span is a child in
the invocation's trace, carries the entry and exit events and the status of its outcome, ends, and leaves the
caller's current span as it was; the thread id it shows is the invocation's, generated or given. A log step run directly by its parent (a try body, a squashed branch) opens
none, as its direct run says."""

import logging
import operator
from typing import Annotated, Any, TypedDict

import pytest
from opentelemetry.trace import StatusCode, get_current_span
from vorl_core import Component, EventEmitter

from vorl_pipeline.exceptions import PipelineRuntimeError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import log, step, transform
from vorl_pipeline.steps.pipeline_step import BasePipelineStep

from support.step_places import places


class State(TypedDict, total=False):
    count: int
    trail: Annotated[list, operator.add]


PLACES = places(State, ["count"])


class AddOne(Component):
    async def _run(self, count):
        return count + 1


class Increment(BasePipelineStep):
    async def execute(self, state, runtime, config=None):
        return {"count": state["count"] + 1}


async def add_one(inputs):
    return inputs["count"] + 1


def broken(inputs):
    raise ValueError("no count")


KINDS = {
    "subclass": (lambda: Increment("work"), 2),
    "transform": (lambda: transform(add_one, ["count"], output_state="count", name="work"), 2),
    "component": (lambda: step(AddOne(), "count", {"count": "count"}, name="work"), 2),
    "log": (lambda: log("counted {count}", name="work"), 1),
}


# where a parent runs the step directly instead of as a node of its own
DIRECT_PLACES = {"try body", "try fallback", "squashed branch"}


def mark():
    return transform(lambda data: ["ran"], output_state="trail", name="mark")


def run(pipeline, thread_id):
    context = {"event_emitter": EventEmitter([lambda event: None])}
    return pipeline.invoke({"count": 1, "trail": ["start"]}, thread_id=thread_id, context=context)


def work_spans(spans):
    return [span for span in spans.get_finished_spans() if span.name == "pipeline.step.work"]


def work_span(spans):
    [work] = work_spans(spans)
    [invocation] = [span for span in spans.get_finished_spans() if span.name.startswith("pipeline.invoke.")
                    and span.parent is None]
    return work, invocation


@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("kind", list(KINDS))
async def test_the_span_of_a_step_in_each_place(spans, saver, kind, place):
    make, count = KINDS[kind]
    pipeline = Pipeline(PLACES[place](make()) + [mark()], state_type=State, checkpointer=saver)
    before = get_current_span()
    result = await run(pipeline, f"{kind}-{place}")
    assert (result["count"], result["trail"]) == (count, ["start", "ran"])
    assert get_current_span() is before
    if kind == "log" and place in DIRECT_PLACES:
        assert work_spans(spans) == []
        return
    work, invocation = work_span(spans)
    assert work.end_time is not None and work.parent is not None
    assert work.context.trace_id == invocation.context.trace_id
    assert [event.name for event in work.events] == ["vorl.step.entry", "vorl.step.exit"]
    assert work.attributes["vorl.step.name"] == "work"
    assert work.attributes["vorl.thread_id"].startswith(f"{kind}-{place}")  # a nested run adds its own part
    assert work.status.status_code is StatusCode.OK


@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("kind", list(KINDS))
async def test_the_generated_thread_id_shows_in_debug_lines_and_on_the_span(spans, caplog, kind, place):
    make, _ = KINDS[kind]
    pipeline = Pipeline(PLACES[place](make()) + [mark()], state_type=State)
    caplog.set_level(logging.DEBUG, logger="work")
    context = {"event_emitter": EventEmitter([lambda event: None])}
    await pipeline.invoke({"count": 1, "trail": []}, context=context)
    lines = [record.getMessage() for record in caplog.records if record.name == "work"]
    if kind == "log" and place in DIRECT_PLACES:
        assert lines == [] and work_spans(spans) == []
        return
    work, invocation = work_span(spans)
    thread_id = work.attributes["vorl.thread_id"]
    assert invocation.attributes["vorl.thread_id"] not in ("", "unknown")
    assert thread_id.startswith(invocation.attributes["vorl.thread_id"])  # a nested run adds its own part
    assert [line.split("||")[0] for line in lines] == [f"|thread: {thread_id}"] * 2


@pytest.mark.parametrize("place", ["alone", "branch", "try body", "try fallback", "squashed branch", "nested pipeline"])
async def test_a_failing_step_records_its_error_on_its_span_in_each_place(spans, saver, place):
    failing = transform(broken, ["count"], output_state="count", name="work")
    pipeline = Pipeline(PLACES[place](failing) + [mark()], state_type=State, checkpointer=saver)
    before = get_current_span()
    with pytest.raises(PipelineRuntimeError):
        await run(pipeline, place)
    assert get_current_span() is before
    work, _ = work_span(spans)
    entry, error, leaving = work.events
    assert (entry.name, error.name, leaving.name) == ("vorl.step.entry", "vorl.step.error", "exception")
    assert (error.attributes["error_type"], leaving.attributes["exception.type"]) == (
        "ValueError", "vorl_pipeline.exceptions.PipelineRuntimeError")
    assert work.status.status_code is StatusCode.ERROR and work.end_time is not None
