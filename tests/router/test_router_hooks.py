"""Hooks of the router base and of the classifier adapters' base, replaced on the instance, on the class,
on a base of the class or through `__getattribute__`, are called; once the replacement is removed the
base's own hook answers again, with the same results."""

import pytest
from router_fakes import ScriptedRouter

from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.router import ClassifierRouter
from vorl_pipeline.router.backend.base_adapter import BaseAdapter
from vorl_pipeline.router.backend.llmrouter.classifier.llmrouter_adapter import LLMRouterBaseAdapter
from vorl_pipeline.router.router import BaseRouter
from vorl_pipeline.router.schema import RouterOutput

FILTER = {"billing", "general"}


class Estimator:
    def predict(self, batch):
        return ["billing" if vector == [1.0] else "support" for vector in batch]


class Encoder:
    async def invoke(self, source):
        return [1.0] if source == "pay" else [0.0]


class Config:
    threshold = 0.0


class Mixin:
    pass


class Scripted(Mixin, ScriptedRouter):
    pass


class Classifier(Mixin, ClassifierRouter):
    pass


class Adapter(Mixin, LLMRouterBaseAdapter):
    _model = Estimator()

    def _build_router(self, model_path, config):
        return None

    async def _predict_with_threshold(self, embedding):
        raise AssertionError("no threshold is set")


def scripted(tmp_path):
    return Scripted("billing")


def classifier(tmp_path):
    model = tmp_path / "model.pkl"
    model.write_bytes(b"")
    adapter = Adapter(str(model), Config(), Encoder())
    return Classifier(adapter, "general", {"billing", "support", "general"})


def backend(router):
    return router.backend


def itself(router):
    return router


# (hook, the class whose own hook it is, the router, where the hook is replaced, the call, its answer)
HOOKS = [
    ("_validate_route_filter", BaseRouter, scripted, itself, lambda router: router.route("pay", FILTER), "billing"),
    ("_validate_source", BaseRouter, scripted, itself, lambda router: router.run(source="pay"), "billing"),
    ("_is_empty_content", BaseRouter, scripted, itself, lambda router: router.run(source="pay"), "billing"),
    ("_get_router_output", BaseRouter, scripted, itself, lambda router: router.route("pay"), "billing"),
    ("_select_route", ClassifierRouter, classifier, itself, lambda router: router.route("pay", FILTER), "billing"),
    ("_validate_route_filter", BaseRouter, classifier, itself, lambda router: router.route("pay", FILTER), "billing"),
    ("_validate_route", BaseAdapter, classifier, backend, lambda router: router.route("pay", FILTER), "billing"),
    ("_validate_route", BaseAdapter, classifier, backend, lambda router: router.route("other", FILTER), "general"),
    (
        "_validate_route",
        BaseAdapter,
        classifier,
        backend,
        lambda router: router.route("pay", FILTER, output_analytics=True),
        RouterOutput(route="billing"),
    ),
]


def replace_on_instance(holder, member, own, calls):
    def replacement(*args, **kwargs):
        calls.append(member)
        return getattr(own, member)(holder, *args, **kwargs)

    setattr(holder, member, replacement)
    return lambda: delattr(holder, member)


def replace_on(owner):
    def replace(holder, member, own, calls):
        def replacement(self, *args, **kwargs):
            calls.append(member)
            return getattr(own, member)(self, *args, **kwargs)

        target = owner(holder)
        setattr(target, member, replacement)
        return lambda: delattr(target, member)

    return replace


def replace_attribute_lookup(holder, member, own, calls):
    def lookup(self, name):
        if name == member:
            calls.append(member)
        return object.__getattribute__(self, name)

    cls = type(holder)
    cls.__getattribute__ = lookup
    return lambda: delattr(cls, "__getattribute__")


REPLACEMENTS = {
    "instance": replace_on_instance,
    "class": replace_on(type),
    "base of the class": replace_on(lambda holder: Mixin),
    "attribute lookup": replace_attribute_lookup,
}


@pytest.mark.parametrize("how", REPLACEMENTS)
@pytest.mark.parametrize(("member", "own", "make", "holder_of", "call", "answer"), HOOKS)
async def test_a_hook_replaced_between_calls_is_called_and_its_removal_is_seen(
    tmp_path, how, member, own, make, holder_of, call, answer
):
    router = make(tmp_path)
    holder = holder_of(router)
    calls = []
    assert await call(router) == answer
    undo = REPLACEMENTS[how](holder, member, own, calls)
    try:
        assert await call(router) == answer
    finally:
        undo()
    assert calls == [member] if how != "attribute lookup" else member in calls
    calls.clear()
    assert await call(router) == answer
    assert calls == []


async def test_a_replaced_route_filter_check_decides_and_the_own_one_refuses_again():
    router = Scripted("billing")

    def refuse(route_filter):
        raise PipelineValueError("refused by the replacement")

    router._validate_route_filter = refuse
    with pytest.raises(PipelineValueError, match="refused by the replacement"):
        await router.route("pay", FILTER)
    del router._validate_route_filter
    router._validate_route_filter = lambda route_filter: None  # accepts what the own check refuses
    assert await router.route("pay", {"billing"}) == "billing"
    del router._validate_route_filter
    with pytest.raises(PipelineValueError, match="the default route must be included in the filter"):
        await router.route("pay", {"billing"})


@pytest.mark.parametrize(
    ("member", "replacement", "kwargs", "answer"),
    [
        ("_is_empty_content", lambda content: content == "pay", {"source": "pay"}, "Source cannot be empty."),
        ("_validate_source", lambda source: None, {"source": 42}, "billing"),
    ],
)
async def test_a_replaced_source_check_decides(member, replacement, kwargs, answer):
    router = Scripted("billing")
    setattr(router, member, replacement)
    if answer == "billing":
        assert await router.run(**kwargs) == answer
    else:
        with pytest.raises(PipelineValueError, match=answer):
            await router.run(**kwargs)
    delattr(router, member)
    with pytest.raises(PipelineValueError):
        await router.run(source=42 if member == "_validate_source" else "  ")


async def test_an_adapter_whose_route_check_refuses_gives_the_default_route(tmp_path):
    router = classifier(tmp_path)
    adapter = router.backend
    adapter._validate_route = lambda route_name, route_filter=None: False
    assert await router.route("pay", output_analytics=True) == RouterOutput(route="general")
    del adapter._validate_route
    assert await router.route("pay", output_analytics=True) == RouterOutput(route="billing")
