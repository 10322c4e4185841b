"""ComponentStep: inputs, required arguments, the event emitter hand-over and the error context."""

import gc
import weakref
from typing import Any, TypedDict

import pytest
from langgraph.runtime import Runtime
from pydantic import BaseModel, ConfigDict

from vorl_core import Component, EventEmitter, ParameterKind
from vorl_core.schema import ArgUsages, MethodSignature, ParameterInfo, RunProfile
from vorl_pipeline.exceptions import PipelineKeyError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.component_step import ComponentStep
from vorl_pipeline.types import Val


class Search(Component):
    """Takes a query, an optional top_k and an emitter; returns what it was given."""

    async def _run(self, query, top_k=3, event_emitter=None):
        return {"query": query, "top_k": top_k, "event_emitter": event_emitter}


class Flexible(Component):
    async def _run(self, query, **extra):
        return {"query": query, **extra}


class Plain(Component):
    async def _run(self, query):
        return {"query": query}


class NeedsEmitter(Component):
    async def _run(self, event_emitter):
        return {"event_emitter": event_emitter}


class Legacy:
    """A component of the older kind: a run profile and no input_params."""

    def __init__(self, parameters, required=()):
        self.run_profile = RunProfile(
            method_signatures={"_run": MethodSignature(parameters=parameters)},
            arg_usages=ArgUsages(required=list(required)),
        )
        self.calls = []

    async def run(self, **kwargs):
        self.calls.append(kwargs)
        return kwargs


class Declared:
    """A component whose input_params is given outright."""

    def __init__(self, model):
        self.input_params = model

    async def run(self, **kwargs):
        return kwargs


POK, KO, VK = ParameterKind.POSITIONAL_OR_KEYWORD, ParameterKind.KEYWORD_ONLY, ParameterKind.VAR_KEYWORD


def info(kind, default=None):
    return ParameterInfo(kind=kind, default=default)


class ExtraAllowed(BaseModel):
    model_config = ConfigDict(extra="allow")
    query: str


class ExtraIgnored(BaseModel):
    query: str
    top_k: int = 3


def runtime(context=None):
    return Runtime(context=context)


@pytest.mark.parametrize(
    ("component", "required"),
    [
        (Search(), {"query"}),
        (Flexible(), {"query"}),
        (NeedsEmitter(), {"event_emitter"}),
        (Declared(ExtraIgnored), {"query"}),
        (
            Legacy(
                {
                    "query": info(POK),
                    "mode": info(KO),
                    "top_k": info(POK, 5),
                    "extra": info(VK),
                    "only": info(ParameterKind.POSITIONAL_ONLY),
                },
                required=["filters"],
            ),
            {"query", "mode", "filters"},
        ),
    ],
    ids=["modern", "modern-variadic", "modern-emitter", "declared-model", "legacy"],
)
def test_required_arguments_from_either_declaration(component, required):
    assert ComponentStep("s", component)._get_required_arguments() == required


@pytest.mark.parametrize(
    ("component", "accepts"),
    [
        (Search(), True),
        (Flexible(), True),
        (Plain(), False),
        (Declared(ExtraAllowed), True),
        (Declared(ExtraIgnored), False),
        (Legacy({"event_emitter": info(POK, 0)}), True),
        (Legacy({"query": info(POK), "kw": info(VK)}), True),
        (Legacy({"query": info(POK)}), False),
    ],
    ids=["named", "variadic", "none", "extra-allow", "extra-default", "legacy-named", "legacy-variadic", "legacy-none"],
)
def test_event_emitter_acceptance(component, accepts):
    assert ComponentStep("s", component)._component_accepts_event_emitter is accepts


def test_event_emitter_acceptance_is_kept_for_the_life_of_the_step():
    step = ComponentStep("s", Plain())
    assert step._component_accepts_event_emitter is False
    step.component = Search()
    assert step._component_accepts_event_emitter is False


STATE_EMITTER, CONTEXT_EMITTER, MAPPED_EMITTER = EventEmitter(), EventEmitter(), EventEmitter()


@pytest.mark.parametrize(
    ("component", "input_map", "state", "context", "expected"),
    [
        (Search(), ["query"], {"query": "q", "event_emitter": STATE_EMITTER}, None, STATE_EMITTER),
        (Search(), ["query"], {"query": "q", "event_emitter": STATE_EMITTER}, {"event_emitter": CONTEXT_EMITTER},
         CONTEXT_EMITTER),
        (Search(), ["query", {"event_emitter": "mine"}],
         {"query": "q", "mine": MAPPED_EMITTER, "event_emitter": STATE_EMITTER}, {"event_emitter": CONTEXT_EMITTER},
         MAPPED_EMITTER),
        (NeedsEmitter(), None, {"event_emitter": None}, None, None),
    ],
    ids=["state", "context-wins", "mapped-wins", "present-none-waives"],
)
async def test_event_emitter_hand_over(component, input_map, state, context, expected):
    step = ComponentStep("s", component, output_state="out", input_map=input_map)
    result = await step.execute(state, runtime(context))
    assert result["out"]["event_emitter"] is expected


async def test_emitter_is_not_offered_to_a_component_that_cannot_take_it():
    component = Legacy({"query": info(POK)})
    step = ComponentStep("s", component, output_state="out", input_map=["query"])
    await step.execute({"query": "q"}, runtime({"event_emitter": EventEmitter()}))
    assert component.calls == [{"query": "q"}]


async def test_inputs_come_from_the_map_state_and_context():
    component = Legacy({"query": info(POK), "top_k": info(POK), "lang": info(POK)})
    step = ComponentStep(
        "s", component, output_state=["out"], input_map={"query": "request.text", "top_k": Val(7), "lang": "lang"}
    )
    result = await step.execute({"request": {"text": "hi"}}, runtime({"lang": "en"}))
    assert component.calls == [{"query": "hi", "top_k": 7, "lang": "en"}]
    assert result == {"out": {"query": "hi", "top_k": 7, "lang": "en"}}


@pytest.mark.parametrize(
    ("component", "input_map", "state", "message"),
    [
        (Search(), ["missing"], {}, "Missing required keys in state/config: ['missing']"),
        (Search(), None, {"query": "q"},
         "Missing required arguments: ['query']. Add these keys to the input map, state or config and retry."),
        (NeedsEmitter(), None, {},
         "Missing required arguments: ['event_emitter']. Add these keys to the input map, state or config and retry."),
        (Plain(), None, {"event_emitter": EventEmitter()},
         "Missing required arguments: ['query']. Add these keys to the input map, state or config and retry."),
    ],
    ids=["unresolved-lookup", "state-name-does-not-count", "emitter-absent", "other-argument"],
)
async def test_validation_failures(component, input_map, state, message):
    step = ComponentStep("s", component, output_state="out", input_map=input_map)
    with pytest.raises(PipelineKeyError) as caught:
        await step.execute(state, runtime())
    assert str(caught.value).startswith(message)
    with pytest.raises(PipelineKeyError):
        step._validate_input(state, runtime())


async def test_validation_leaves_the_required_arguments_it_is_given_as_they_are():
    class Declaring(ComponentStep):
        required = {"query", "top_k"}

        def _get_required_arguments(self):
            return self.required

    component = Legacy({"query": info(POK), "top_k": info(POK)})
    step = Declaring("s", component, output_state="out", input_map={"query": "q", "top_k": Val(1)})
    assert await step.execute({"q": "hi"}, runtime()) == {"out": {"query": "hi", "top_k": 1}}
    assert Declaring.required == {"query", "top_k"}


async def test_without_output_keys_the_component_runs_and_nothing_is_written():
    component = Legacy({})
    step = ComponentStep("s", component)
    assert await step.execute({}, runtime()) is None
    assert component.calls == [{}]
    assert step.output_state_keys == set()
    assert step.input_state_keys is None


async def test_a_missing_run_profile_fails_the_run():
    class Bare:
        async def run(self, **kwargs):
            return None

    with pytest.raises(AttributeError):
        await ComponentStep("s", Bare()).execute({}, runtime())


class BrokenDeclaration(Component):
    """Its argument declaration cannot be read."""

    @property
    def input_params(self):
        raise RuntimeError("declaration unreadable")

    async def _run(self, query):
        return query


@pytest.mark.parametrize(
    ("component", "input_map", "state", "keys"),
    [
        (Search(), ["query", "top_k"], {"query": "q"}, "['query', 'top_k']"),
        (Search(), ["query", "lang"], {"query": "q", "event_emitter": EventEmitter()},
         "['query', 'lang', 'event_emitter']"),
        (BrokenDeclaration(), ["query"], {"query": "q", "event_emitter": EventEmitter()}, "<undetermined>"),
    ],
    ids=["context-only-listed", "emitter-last", "undetermined"],
)
def test_error_context(component, input_map, state, keys):
    step = ComponentStep("fetch", component, input_map=input_map)
    error = RuntimeError("down")

    context = step._get_error_context(error, state)

    kind = type(component).__name__
    assert context.additional_context == f"Component type: {kind}. Input keys: {keys}"
    assert (context.exception, context.step_name, context.step_type, context.operation) == (
        error, "fetch", "ComponentStep", "execution"
    )
    assert str(context).startswith(f"Error in ComponentStep 'fetch' during execution. Component type: {kind}.")


async def test_component_failure_reaches_the_error_handler_with_its_context():
    from vorl_pipeline.steps.step_error_handler.keep_step_error_handler import KeepStepErrorHandler

    class Broken(Component):
        async def _run(self, query):
            raise RuntimeError("backend down")

    step = ComponentStep("s", Broken(), output_state="out", input_map=["query"], error_handler=KeepStepErrorHandler())
    assert await step.invoke({"query": "q"}, runtime()) is None
    assert await step.execute_direct({"query": "q"}, runtime()) is None


def made_component_class():
    class Made(Component):
        async def _run(self, query):
            return query

    return Made


async def test_a_component_class_that_is_gone_leaves_no_data_model_behind():
    class State(TypedDict, total=False):
        query: str
        out: Any

    models = []
    for _ in range(20):
        made = made_component_class()
        step = ComponentStep("made", made(), output_state="out", input_map={"query": "query"})
        assert await Pipeline([step], state_type=State).invoke({"query": "q"}) == {"query": "q", "out": "q"}
        models.append(weakref.ref(made().input_params))
    del made, step
    gc.collect()
    gc.collect()  # frees what the first collection's weak-reference callbacks let go
    assert [model for model in models if model() is not None] == []
