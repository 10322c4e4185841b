"""Step factories: generated names, hand-over to the step classes, and the subgraph factory in a pipeline."""

import random
import re
from typing import TypedDict

import pytest
from vorl_core import Component, RetryConfig

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps._func import _generate_name, log, no_op, step, subgraph, terminate
from vorl_pipeline.steps.component_step import ComponentStep
from vorl_pipeline.steps.log_step import LogStep
from vorl_pipeline.steps.no_op_step import NoOpStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.step_error_handler.keep_step_error_handler import KeepStepErrorHandler
from vorl_pipeline.steps.subgraph_step import SubgraphStep
from vorl_pipeline.steps.terminator_step import TerminatorStep


class Echo(Component):
    async def _run(self, query):
        return query


PIPELINE = Pipeline([], name="nested")


@pytest.mark.parametrize(
    "build, cls, name",
    [
        (lambda: step(Echo()), ComponentStep, r"Echo__[a-z0-9]{6}"),
        (lambda: step(Echo(), name=""), ComponentStep, ""),
        (lambda: log("hello"), LogStep, r"Log__[a-z0-9]{6}"),
        (lambda: terminate(), TerminatorStep, r"Terminator__[a-z0-9]{6}"),
        (lambda: terminate("stop"), TerminatorStep, "stop"),
        (lambda: no_op(), NoOpStep, r"NoOp__[a-z0-9]{6}"),
        (lambda: no_op("gap"), NoOpStep, "gap"),
        (lambda: subgraph(PIPELINE), SubgraphStep, r"Subgraph__[a-z0-9]{6}"),
    ],
    ids=["step", "step-empty-name", "log", "terminate", "terminate-positional-name", "no_op", "no_op-named",
         "subgraph"],
)
def test_factories_build_their_step_and_name_it_when_unnamed(build, cls, name):
    built = build()
    assert type(built) is cls and re.fullmatch(name, built.name)


def test_generated_names_follow_the_process_random_generator():
    random.seed(7)
    first = [_generate_name("P"), _generate_name(3)]
    random.seed(7)
    assert [_generate_name("P"), _generate_name(3)] == first
    assert first[1].startswith("3__") and len(first[0]) == 9


def test_arguments_reach_the_step_unchanged():
    handler = KeepStepErrorHandler()
    component = Echo()
    built = step(component, "out", {"query": "q"}, RetryConfig(max_retries=2), handler, "s")
    assert (built.component, built.output_state, built.input_map, built.error_handler) == (
        component, ["out"], {"query": "q"}, handler)
    assert built.retry_policy.max_attempts == 3
    output_map = {"answer": "response"}
    nested = subgraph(PIPELINE, output_map, ["query"], None, handler, None, "n")
    assert (nested.subgraph, nested.output_state_map, nested.input_map, nested.error_handler, nested.name) == (
        PIPELINE, output_map, {"query": "query"}, handler, "n")
    assert nested.subgraph is PIPELINE and nested.output_state_map is output_map


@pytest.mark.parametrize(
    "call",
    [lambda: log("m", error_handler=KeepStepErrorHandler()), lambda: step(), lambda: no_op("a", None),
     lambda: subgraph()],
    ids=["log-has-no-error-handler", "step-needs-component", "no_op-takes-only-a-name", "subgraph-needs-pipeline"],
)
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


class State(TypedDict, total=False):
    query: str
    response: str
    context: str


class Func(BasePipelineStep):
    def __init__(self, name, func):
        super().__init__(name)
        self.func = func

    async def execute(self, state, runtime, config=None):
        return self.func(state)


def failing(state):
    raise ValueError("down")


async def test_a_list_fallback_runs_its_steps_in_order_on_the_failed_state():
    rescue = [Func("draft", lambda s: {"response": "draft of " + s["query"]}),
              Func("polish", lambda s: {"context": s["response"] + "!"})]
    pipeline = Pipeline([Func("fails", failing)], state_type=State, fallback=rescue)
    result = await pipeline.invoke({"query": "q"})
    assert result == {"query": "q", "response": "draft of q", "context": "draft of q!"}


async def test_subgraph_factory_steps_compose_real_pipelines():
    inner = Pipeline([Func("answer", lambda s: {"response": s["query"].upper()})], state_type=State)
    outer = Pipeline([subgraph(inner, {"context": "response"}, {"query": "query"}, name="ask")], state_type=State)
    assert await outer.invoke({"query": "hi"}) == {"query": "hi", "context": "HI"}
