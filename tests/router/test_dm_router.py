"""DMRouter and DMRouterAdapter: construction checks, the question asked, the routing record with
score, scores and token usage, route filters, sources, fallbacks with their reasons, and errors
that must propagate."""

import asyncio

import pytest
from model_fakes import Gate, ScriptedDMInvoker, warnings_of

from vorl_inference.schema import ChoiceAnswer, DMOutput, DMQuestion, QuestionType, TokenUsage
from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.router import DMRouter
from vorl_pipeline.router.backend.native.dm_router import DMRouterAdapter
from vorl_pipeline.router.backend.native.dm_router import dm_router_adapter as adapter_module
from vorl_pipeline.router.schema import FallbackReason, RouterOutput

CRITERIA = {"billing": "Invoices, payments and refunds", "support": "Technical problems", "general": None}
USAGE = TokenUsage(input_tokens=12, output_tokens=3)
FALLING_BACK = "Unable to determine route from backend. Falling back to default route: general."


def answering(choice, confidence=0.8, probabilities=None, token_usage=USAGE):
    answer = ChoiceAnswer(choice=choice, confidence=confidence, probabilities=probabilities or {})
    return DMOutput(answers={"route": answer}, token_usage=token_usage)


def make_router(answer, **kwargs):
    return DMRouter(ScriptedDMInvoker(answer), dict(CRITERIA), "general", **kwargs)


async def test_selection_carries_score_scores_and_token_usage(caplog):
    router = make_router(answering("billing", 0.9, {"billing": 0.9, "support": 0.07, "general": 0.03}), hyperparameters={"t": 0})
    output = await router.route("I was charged twice", output_analytics=True)
    assert output == RouterOutput(
        route="billing", score=0.9, scores={"billing": 0.9, "support": 0.07, "general": 0.03}, token_usage=USAGE
    )
    ((state, questions, hyperparameters),) = router.backend.dm_invoker.calls
    assert state == "I was charged twice" and hyperparameters == {"t": 0}
    assert questions == {
        "route": DMQuestion(type=QuestionType.CHOICE, instructions=adapter_module.DEFAULT_DM_INSTRUCTIONS, criteria=CRITERIA)
    }
    assert await router.route("again") == "billing"
    assert caplog.records == []


async def test_probabilities_are_cut_to_the_offered_routes_without_renormalising():
    offered_only = ChoiceAnswer(choice="billing", confidence=None, probabilities={"billing": 0.6})
    adapter = DMRouterAdapter(ScriptedDMInvoker(DMOutput(answers={"route": offered_only})), CRITERIA)
    assert adapter._extract_answer(offered_only, CRITERIA) is offered_only
    wider = offered_only.model_copy(update={"probabilities": {"refunds": 0.3, "billing": 0.6, "support": 0.1}})
    cut = adapter._extract_answer(wider, {"billing": None, "support": None})
    assert cut.probabilities == {"billing": 0.6, "support": 0.1} and wider.probabilities["refunds"] == 0.3
    output = await adapter.route("x", output_analytics=True)
    assert output == RouterOutput(route="billing", score=None, scores={"billing": 0.6})


@pytest.mark.parametrize(
    ("route_filter", "offered"),
    [
        (None, ["billing", "support", "general"]),
        (set(), ["billing", "support", "general"]),
        ({"general", "billing"}, ["billing", "general"]),
        ({"general", "refunds", "support"}, ["support", "general"]),
        ({"refunds"}, []),
    ],
)
async def test_the_filter_restricts_the_offered_routes_in_their_order(route_filter, offered):
    invoker = ScriptedDMInvoker(answering("general"))
    await DMRouterAdapter(invoker, CRITERIA, default_route="general").route("x", route_filter=route_filter)
    (_, questions, _) = invoker.calls[0]
    assert list(questions["route"].criteria) == offered
    assert questions["route"].criteria == {route: CRITERIA[route] for route in offered}


async def test_a_filter_sharing_no_route_still_asks_and_falls_back(caplog):
    adapter = DMRouterAdapter(ScriptedDMInvoker(answering("billing")), CRITERIA, default_route="general")
    output = await adapter.route("x", route_filter={"refunds"}, output_analytics=True)
    assert output == RouterOutput(route="general", fallback_reason=FallbackReason.UNKNOWN_ROUTE, token_usage=USAGE)


async def test_the_router_filter_limits_the_choice(caplog):
    router = make_router(answering("billing"))
    output = await router.route("x", route_filter={"support", "general"}, output_analytics=True)
    assert output == RouterOutput(route="general", fallback_reason=FallbackReason.UNKNOWN_ROUTE, token_usage=USAGE)
    assert warnings_of(caplog, "DMRouterAdapter") == ["The decisions model returned an unknown route: 'billing'."]
    assert warnings_of(caplog, "DMRouter") == [FALLING_BACK]


@pytest.mark.parametrize(
    ("answer", "reason", "token_usage", "adapter_warning"),
    [
        (RuntimeError("quota exceeded for api_key=sk-9999"), FallbackReason.INVOKE_ERROR, None,
         "An error occurred while invoking the decisions model: quota exceeded for api_key=***"),
        (RuntimeError(""), FallbackReason.INVOKE_ERROR, None, "An error occurred while invoking the decisions model: "),
        (DMOutput(answers={}, token_usage=USAGE), FallbackReason.NO_ANSWER, USAGE,
         "The decisions model returned no choice answer for the route: None."),
        (DMOutput(answers={"route": "billing"}, token_usage=USAGE), FallbackReason.NO_ANSWER, USAGE,
         "The decisions model returned no choice answer for the route: 'billing'."),
        (answering("refunds"), FallbackReason.UNKNOWN_ROUTE, USAGE, "The decisions model returned an unknown route: 'refunds'."),
        (answering(None), FallbackReason.UNKNOWN_ROUTE, USAGE, "The decisions model returned an unknown route: None."),
        (DMOutput(answers={"route": ChoiceAnswer.model_construct(choice=["billing"], confidence=1.0, probabilities={})}),
         FallbackReason.UNKNOWN_ROUTE, None, "The decisions model returned an unknown route: ['billing']."),
    ],
)
async def test_each_fallback_gives_its_reason_and_warnings(caplog, answer, reason, token_usage, adapter_warning):
    router = make_router(answer)
    output = await router.route("hello", output_analytics=True)
    assert output == RouterOutput(route="general", fallback_reason=reason, token_usage=token_usage)
    assert warnings_of(caplog, "DMRouterAdapter") == [adapter_warning]
    assert warnings_of(caplog, "DMRouter") == [FALLING_BACK]
    assert await router.route("hello") == "general"
    assert "sk-9999" not in caplog.text


@pytest.mark.parametrize(
    ("source", "state"),
    [("hi", "hi"), (("a", "b"), "a\nb"), ((), ""), ({"intent": "refund", "amount": 20}, {"intent": "refund", "amount": 20})],
)
async def test_text_and_structured_sources_reach_the_model(source, state):
    router = make_router(answering("billing"))
    assert await router.route(source) == "billing"
    assert router.backend.dm_invoker.calls[0][0] == state
    if isinstance(source, dict):
        assert router.backend.dm_invoker.calls[0][0] is source


@pytest.mark.parametrize("source", [("a", 1), (["a"],), ("a", b"b"), b"bytes", ["a"]])
async def test_other_sources_are_refused_before_the_model_is_asked(source):
    router = make_router(answering("billing"))
    with pytest.raises(PipelineValueError, match="DMRouter only supports text or dict sources"):
        await router.route(source)
    assert router.backend.dm_invoker.calls == []


async def test_the_component_entry_accepts_a_dict_and_refuses_an_empty_one():
    router = make_router(answering("support"))
    assert await router.run(source={"error": "timeout"}) == "support"
    with pytest.raises(PipelineValueError, match="Please provide `source`"):
        await router.run(source={})
    assert await router.route({}) == "support"
    with pytest.raises(PipelineValueError, match="Invalid source type"):
        await router.run(source=3.5)


@pytest.mark.parametrize(
    ("criteria", "instructions", "default_route", "message"),
    [
        ({}, "  ", "general", "`route_criteria` must contain at least one route. Add a route and retry."),
        (CRITERIA, " \n\t", "general", "`instructions` must not be blank. Provide instructions and retry."),
        (CRITERIA, "Pick one.", "refunds", "The provided default route 'refunds' is not in the valid routes"),
    ],
)
def test_construction_checks_in_order(criteria, instructions, default_route, message):
    with pytest.raises(PipelineValueError, match=message):
        DMRouter(ScriptedDMInvoker({}), criteria, default_route, instructions)


def test_construction_hands_everything_to_the_backend():
    invoker = ScriptedDMInvoker({})
    criteria = {"a": None, "b": None}
    router = DMRouter(invoker, criteria, "a", "  Pick one.  ", {"t": 1}, True)
    assert (router.valid_routes, router.default_route, router.output_analytics) == ({"a", "b"}, "a", True)
    backend = router.backend
    assert isinstance(backend, DMRouterAdapter)
    assert backend.route_criteria is criteria and backend.instructions == "  Pick one.  "
    assert (backend.hyperparameters, backend.default_route, backend.dm_invoker) == ({"t": 1}, "a", invoker)


class ScriptedBackend:
    def __init__(self, answer):
        self.answer = answer

    async def route(self, source, route_filter=None, output_analytics=False):
        return self.answer


@pytest.mark.parametrize(
    ("answer", "output", "warning"),
    [
        ("support", RouterOutput(route="support"), None),
        (None, RouterOutput(route="general", fallback_reason=FallbackReason.NO_ANSWER), FALLING_BACK),
        ("refunds", RouterOutput(route="general", fallback_reason=FallbackReason.UNKNOWN_ROUTE),
         "The selected route 'refunds' is not in the valid routes: "),
    ],
)
async def test_backend_answers_that_are_no_record(caplog, answer, output, warning):
    router = make_router({})
    router.backend = ScriptedBackend(answer)
    assert await router.route("x", output_analytics=True) == output
    logged = warnings_of(caplog, "DMRouter")
    assert len(logged) == (warning is not None) and all(text.startswith(warning) for text in logged)


@pytest.mark.parametrize(
    ("answer", "analytics", "expected"),
    [
        (answering("billing"), True, RouterOutput(route="billing", score=0.8, token_usage=USAGE)),
        (answering("billing"), False, "billing"),
        (answering("refunds"), True, None),
        (RuntimeError("down"), False, None),
    ],
)
async def test_an_adapter_without_default_route_answers_none_on_fallback(answer, analytics, expected):
    adapter = DMRouterAdapter(ScriptedDMInvoker(answer), CRITERIA)
    assert await adapter.route("x", output_analytics=analytics, ignored=1) == expected


async def test_an_adapter_with_a_default_route_hides_it_outside_analytics():
    adapter = DMRouterAdapter(ScriptedDMInvoker(RuntimeError("down")), CRITERIA, default_route="")
    assert await adapter.route("x") is None
    assert await adapter.route("x", output_analytics=True) == RouterOutput(route="", fallback_reason=FallbackReason.INVOKE_ERROR)


async def test_a_model_call_that_cannot_bind_its_arguments_propagates():
    class Narrow(DMRouterAdapter):
        async def _invoke_dm(self, state, questions):
            return answering("billing")

    with pytest.raises(TypeError, match="hyperparameters"):
        await Narrow(ScriptedDMInvoker({}), CRITERIA, default_route="general").route("x")


async def test_cancellation_reaches_the_caller_unlogged(caplog):
    started = asyncio.Event()

    async def never(state, questions, hyperparameters):
        started.set()
        await asyncio.Event().wait()

    task = asyncio.create_task(make_router(never).route("x"))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert caplog.records == []


async def test_concurrent_calls_overlap_and_each_gets_its_own_answer():
    calls = 1000
    gate = Gate(calls)
    routes = list(CRITERIA)

    async def slow(state, questions, hyperparameters):
        await gate.pass_through()
        return answering(routes[int(state) % 3], token_usage=TokenUsage(input_tokens=int(state)))

    router = make_router(slow, output_analytics=True)
    async with asyncio.timeout(30):  # guards against a hang; every call waits until all are in flight
        outputs = await asyncio.gather(*(router.route(str(i)) for i in range(calls)))
    assert gate.most_waiting == calls
    assert [(o.route, o.token_usage.input_tokens) for o in outputs] == [(routes[i % 3], i) for i in range(calls)]


async def test_model_calls_are_traced_as_the_dm_router(spans):
    router = make_router(answering("billing"))
    assert router.backend._get_trace_component_name() == adapter_module.TRACE_COMPONENT_NAME == "DMRouter"
    await router.route("x")
    assert "DMRouter.invoke_dm" in [span.name for span in spans.get_finished_spans()]


def test_module_constants():
    assert adapter_module.ROUTE_QUESTION_KEY == "route"
    assert adapter_module.TEXT_SOURCE_SEPARATOR == "\n"
    assert adapter_module.DEFAULT_DM_INSTRUCTIONS == "Select the route that best matches the given input."
    assert adapter_module.DMRouterInput == str | tuple[str, ...] | dict[str, __import__("typing").Any]
