"""The pause step: a named node where a run can be stopped by interrupt points."""

import pytest

from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.pause_step import PauseStep
from vorl_pipeline.types import CacheConfig

from branching_fixtures import Mark, RouteState, runtime


def pipeline_around(pause, ran, **kwargs):
    return Pipeline([Mark("before", ran), pause, Mark("after", ran)], state_type=RouteState, **kwargs)


async def test_a_pause_not_named_in_interrupt_points_changes_nothing(spans):
    ran = []
    pause = PauseStep("hold")
    result = await pipeline_around(pause, ran).invoke({"answer": 1})
    assert (result, ran) == ({"answer": 1, "last": "after"}, ["before", "after"])
    assert await pause.execute({"answer": 1}, runtime()) is None
    assert pause.output_state_keys == set()
    assert [span.name for span in spans.get_finished_spans() if span.name == "pipeline.step.hold"] == [
        "pipeline.step.hold"]


@pytest.mark.parametrize(
    "points, last, next_node",
    [({"interrupt_before": ["hold"]}, "before", "hold"), ({"interrupt_after": ["hold"]}, "before", "after")],
    ids=["before", "after"],
)
async def test_interrupt_points_stop_the_run_at_the_pause(points, last, next_node):
    ran = []
    pipeline = pipeline_around(PauseStep("hold"), ran)
    stopped = await pipeline.invoke({}, thread_id="t", **points)
    assert (stopped["last"], ran) == (last, ["before"])
    assert (await pipeline.get_state("t")).next == (next_node,)
    finished = await pipeline.invoke(None, thread_id="t")
    assert (finished["last"], ran) == ("after", ["before", "after"])


async def test_a_pipeline_built_with_the_pause_as_interrupt_point_stops_before_it():
    ran = []
    pipeline = pipeline_around(PauseStep("hold"), ran, interrupt_before=["hold"])
    await pipeline.invoke({}, thread_id="p")
    assert ran == ["before"]


@pytest.mark.parametrize("cache", [CacheConfig(store=object()), {}])
def test_a_cache_is_refused(cache):
    with pytest.raises(PipelineValueError, match="PauseStep is a no-op marker and cannot be cached. Do not pass "
                                                 "`cache`."):
        PauseStep("hold", cache=cache)


def test_cache_none_and_step_settings_are_accepted():
    step = PauseStep(name="hold", cache=None, retry_config=None)
    assert (step.name, step.cache_store) == ("hold", None)
    with pytest.raises(TypeError):
        PauseStep("hold", colour="red")
