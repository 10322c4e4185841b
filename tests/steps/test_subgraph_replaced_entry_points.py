"""A nested pipeline whose `invoke` or `_invoke_as_subgraph` is replaced (on a subclass or on the instance) is run
through the replacement, handed the nested input, the run's context and the parent's thread id by keyword, and its
result still reaches the parent; with a reducer key in the state, on both savers."""

import operator
from typing import Annotated, TypedDict

import pytest

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import subgraph, transform


class State(TypedDict, total=False):
    count: int
    trail: Annotated[list, operator.add]


def counted():
    return transform(lambda data: data["count"] + 1, ["count"], output_state="count", name="add")


class Recording(Pipeline):
    calls = None

    async def invoke(self, initial_state=None, **kwargs):
        self.calls.append(("invoke", dict(initial_state), kwargs))
        return await super().invoke(initial_state, **kwargs)

    async def _invoke_as_subgraph(self, initial_state, *, context=None, thread_id=None):
        self.calls.append(("_invoke_as_subgraph", dict(initial_state), {"context": context, "thread_id": thread_id}))
        return await super()._invoke_as_subgraph(initial_state, context=context, thread_id=thread_id)


def on_subclass(member):
    nested = Recording([counted()], state_type=State, name="inner")
    nested.calls = []
    if member == "invoke":  # only the one under test records
        nested._invoke_as_subgraph = Pipeline._invoke_as_subgraph.__get__(nested)
    else:
        nested.invoke = Pipeline.invoke.__get__(nested)
    return nested, nested.calls


def on_instance(member):
    nested = Pipeline([counted()], state_type=State, name="inner")
    calls = []
    original = getattr(nested, member)

    async def replacement(initial_state=None, **kwargs):
        calls.append((member, dict(initial_state), kwargs))
        return await original(initial_state, **kwargs)

    setattr(nested, member, replacement)
    return nested, calls


@pytest.mark.parametrize("member", ["invoke", "_invoke_as_subgraph"])
@pytest.mark.parametrize("replace", [on_subclass, on_instance])
async def test_a_replaced_nested_entry_point_is_called_with_its_keywords(saver, member, replace):
    nested, calls = replace(member)
    mark = transform(lambda data: ["outer"], output_state="trail", name="mark")
    parent = Pipeline([mark, subgraph(nested, name="nest")], state_type=State, checkpointer=saver)
    context = {"user": "u1"}
    result = await parent.invoke({"count": 1, "trail": ["start"]}, thread_id="parent", context=context)
    assert result == {"count": 2, "trail": ["start", "outer"]}
    [(name, given, keywords)] = calls
    assert name == member and given["count"] == 1
    assert keywords["context"] == context
    assert keywords["thread_id"] == "parent"  # the parent's saver is lent: its thread, the task's namespace
    assert member == "_invoke_as_subgraph" or keywords["trace_attributes"] == {}
