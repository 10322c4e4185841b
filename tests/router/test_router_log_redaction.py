"""A model's answer that is no usable route reaches the router's and the adapter's warnings with its
secrets masked; the wording around it stays."""

import pytest
from model_fakes import ScriptedLMInvoker, warnings_of

from vorl_pipeline.router import LMRouter
from vorl_pipeline.router.schema import FallbackReason, RouterOutput

ROUTES = {"general", "billing", "support"}
FALLING_BACK = "Unable to determine route from backend. Falling back to default route: general."


@pytest.mark.parametrize(
    ("answer", "shown"),
    [
        ("sk-proj-Q7xLm2Vb9Rt4Kp8Zw3YnA1cD5eF", "'sk-***'"),
        ("https://svc:hunter2pass@llm.internal.example/v1", "'https://***@llm.internal.example/v1'"),
        ("node-sk-proj-Q7xLm2Vb9Rt4Kp8Zw3YnA1cD5eF", "'node-sk-***'"),
    ],
)
async def test_an_unusable_answer_is_logged_masked(caplog, answer, shown):
    router = LMRouter(ScriptedLMInvoker({"route": answer}), "general", set(ROUTES))
    route_filter = {"general", "billing"}

    unknown = await router.route("hello", output_analytics=True)
    filtered = await router.route("hello", route_filter=route_filter, output_analytics=True)

    assert unknown == filtered == RouterOutput(route="general", fallback_reason=FallbackReason.UNKNOWN_ROUTE)
    assert warnings_of(caplog, "LMRouter") == [
        f"The selected route {shown} is not in the valid routes: {router.valid_routes}. Falling back to the "
        "default route: general.",
        FALLING_BACK,
    ]
    assert warnings_of(caplog, "LMRouterAdapter") == [f"Route {shown} not in filter {route_filter}."]
    assert not any(answer in record.getMessage() for record in caplog.records)
