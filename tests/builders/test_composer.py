"""The fluent Composer and its branch builders: what they append, in which order, and their refusals."""

import importlib
from typing import Any, TypedDict

import pytest
from vorl_core import Component

from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.pipeline.composer import (
    Composer,
    GuardComposer,
    IfElseComposer,
    ParallelComposer,
    SwitchComposer,
    ToggleComposer,
)
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.pipeline.states import RAGState
from vorl_pipeline.steps.no_op_step import NoOpStep


class State(TypedDict, total=False):
    query: Any
    upper: Any
    size: Any


class Upper(Component):
    async def _run(self, query):
        return query.upper()


def test_package_exports_the_composer_and_its_builders():
    import vorl_pipeline.pipeline.composer as package

    assert package.__all__ == [
        "Composer", "GuardComposer", "IfElseComposer", "ParallelComposer", "SwitchComposer", "ToggleComposer"]


def test_a_composer_without_a_pipeline_manages_a_new_empty_one():
    composer = Composer()
    pipeline = composer.done()
    assert isinstance(pipeline, Pipeline) and pipeline.steps == [] and pipeline.state_type is RAGState
    assert composer.done() is pipeline


def test_appending_to_a_given_pipeline_changes_it_in_place_and_drops_its_graph():
    pipeline = Pipeline([NoOpStep("first")], state_type=State)
    assert pipeline.graph is not None
    assert Composer(pipeline).no_op("second").done() is pipeline
    assert [step.name for step in pipeline.steps] == ["first", "second"]
    assert "second" in pipeline.graph.nodes


def test_composers_from_the_property_are_distinct_and_share_one_step_list():
    pipeline = Pipeline([], state_type=State)
    first, second = pipeline.composer, pipeline.composer
    assert first is not second
    first.no_op("a")
    second.no_op("b")
    first.no_op("c")
    assert [step.name for step in pipeline.steps] == ["a", "b", "c"]


async def test_a_chain_of_leaf_steps_runs():
    pipeline = (
        Composer(Pipeline([], state_type=State))
        .step(Upper(), {"query": "query"}, "upper")
        .transform(lambda data: len(data["upper"]), ["upper"], output_state="size")
        .log("done")
        .done()
    )
    assert await pipeline.invoke({"query": "abc"}) == {"query": "abc", "upper": "ABC", "size": 3}


def test_transform_refuses_a_missing_output_state_before_the_factory_runs():
    composer = Composer(Pipeline([], state_type=State))
    with pytest.raises(PipelineValueError, match="Missing `output_state`"):
        composer.transform(len, output_state=None)
    assert composer.done().steps == []
    with pytest.raises(TypeError):
        composer.transform(len)


def test_the_second_positional_argument_of_transform_is_the_input_map():
    step = Composer().transform(len, {"value": "query"}, output_state="size").done().steps[0]
    assert step.input_map == {"value": "query"}


def test_step_needs_an_input_map():
    with pytest.raises(TypeError):
        Composer().step(Upper())


@pytest.mark.parametrize(
    "open_builder, builder_class, message",
    [
        (lambda c: c.when(bool), IfElseComposer, "IfElseComposer requires a 'then' branch"),
        (lambda c: c.when(bool).then(NoOpStep("a")), IfElseComposer, "IfElseComposer requires an 'otherwise' branch"),
        (lambda c: c.when(bool).then(NoOpStep("a")).then(None).otherwise(NoOpStep("b")), IfElseComposer,
         "'then' branch"),
        (lambda c: c.guard(bool), GuardComposer, "GuardComposer requires a 'success' branch"),
        (lambda c: c.guard(bool).on_failure(NoOpStep("a")), GuardComposer, "'success' branch"),
        (lambda c: c.toggle(bool), ToggleComposer, "ToggleComposer requires an 'enabled' branch"),
        (lambda c: c.switch(str).default(NoOpStep("a")), SwitchComposer, "at least one 'case'"),
        (lambda c: c.parallel(), ParallelComposer, "at least one 'fork'"),
    ],
)
def test_builders_refuse_end_without_their_required_branches(open_builder, builder_class, message):
    composer = Composer(Pipeline([], state_type=State))
    builder = open_builder(composer)
    assert type(builder) is builder_class
    with pytest.raises(PipelineValueError, match=message):
        builder.end()
    assert composer.done().steps == []


def test_a_duplicate_case_is_refused_and_the_first_branch_kept():
    first = NoOpStep("first")
    builder = Composer().switch(str).case("A", first)
    with pytest.raises(PipelineValueError) as raised:
        builder.case("A", NoOpStep("second"))
    assert str(raised.value) == (
        "Duplicate case key 'A' provided to SwitchComposer. Use a unique key for each case and retry.")
    assert builder._branches == {"A": first}
    builder.case("a", NoOpStep("lower"))
    assert list(builder._branches) == ["A", "a"]


def test_setters_return_their_builder_and_store_the_very_objects():
    branch = [NoOpStep("a")]
    builder = Composer().when(bool)
    assert builder.then(branch) is builder and builder._if_branch is branch


class Flow(TypedDict, total=False):
    query: Any
    kind: Any
    answer: Any
    left: Any
    right: Any
    checked: Any


def put(key, value):
    from vorl_pipeline.steps import transform

    return transform(lambda data: value, output_state=key, name=f"put_{key}_{value}")


async def test_one_chain_with_every_builder_runs_end_to_end():
    pipeline = (
        Composer(Pipeline([], state_type=Flow))
        .step(Upper(), {"query": "query"}, "query")
        .when(lambda state: state["query"] == "HELLO").then(put("kind", "greeting")).otherwise(put("kind", "other"))
        .end()
        .switch(lambda state: state["kind"]).case("greeting", put("answer", "hi")).default(put("answer", "?")).end()
        .parallel().fork(put("left", 1)).fork([put("right", 2)]).end()
        .guard(lambda state: state["answer"] == "hi").on_success(put("checked", True)).end()
        .done()
    )
    assert await pipeline.invoke({"query": "hello"}) == {
        "query": "HELLO", "kind": "greeting", "answer": "hi", "left": 1, "right": 2, "checked": True}
    result = await pipeline.invoke({"query": "bye"})
    assert (result["kind"], result["answer"], result.get("checked")) == ("other", "?", None)


def test_a_builder_appends_after_steps_added_meanwhile_and_is_closed_by_end():
    composer = Composer(Pipeline([], state_type=Flow))
    builder = composer.toggle("flag").then(put("left", 1))
    composer.no_op("one").no_op("two")
    assert builder.end() is composer
    assert [step.name for step in composer.done().steps][:2] == ["one", "two"]
    assert len(composer.done().steps) == 3
    for again in (builder.end, lambda: builder.then(put("left", 2))):
        with pytest.raises(PipelineValueError, match="ToggleComposer was already ended"):
            again()
    assert len(composer.done().steps) == 3


def test_builder_style_keeps_a_default_or_failure_branch_given_in_the_same_call():
    default, failure = put("answer", "?"), put("answer", "no")
    assert Composer().switch(str, default=default)._default_branch is default
    assert Composer().guard(bool, failure_branch=failure)._failure_branch is failure


def test_builders_hand_the_factory_their_own_copies_of_the_branches():
    composer = Composer(Pipeline([], state_type=Flow))
    switch = composer.switch(str).case("a", put("answer", "a"))
    switch.end()
    built = composer.done().steps[-1]
    assert built.branches is not switch._branches
    fork = put("left", 1)
    parallel = composer.parallel(name="fan").fork(fork)
    parallel.end()
    assert parallel._forks == [fork] and composer.done().steps[-1].branches == {"0": fork}


def test_map_reduce_defaults_to_the_factorys_identity_reducer():
    from vorl_pipeline.steps import map_reduce

    made = Composer().map_reduce({"items": "query"}, "answer", len).done().steps[0]
    assert made.reduce_func is map_reduce("x", len).reduce_func


def test_interrupt_without_arguments_uses_the_default_message():
    assert Composer().interrupt().done().steps[0].message == "Pipeline interrupted."


@pytest.mark.parametrize(
    "module_name, bound, finish",
    [
        ("if_else_composer", "if_else_", lambda c: c.when(bool).then(NoOpStep("a")).otherwise(NoOpStep("b"))),
        ("guard_composer", "guard_", lambda c: c.guard(bool).on_success(NoOpStep("a"))),
        ("toggle_composer", "toggle_", lambda c: c.toggle(bool).then(NoOpStep("a"))),
        ("switch_composer", "switch_", lambda c: c.switch(str).case("x", NoOpStep("a"))),
        ("parallel_composer", "parallel_", lambda c: c.parallel().fork(NoOpStep("a"))),
    ],
)
def test_end_builds_through_the_factory_its_module_binds_now(monkeypatch, module_name, bound, finish):
    module = importlib.import_module(f"vorl_pipeline.pipeline.composer.{module_name}")
    built = NoOpStep("built by the replacement")
    calls = []
    monkeypatch.setattr(module, bound, lambda **keywords: calls.append(keywords) or built)
    composer = Composer(Pipeline([], state_type=State))
    finish(composer).end()
    assert composer.done().steps == [built] and len(calls) == 1
