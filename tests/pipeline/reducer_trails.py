"""States whose trail is a reducer key, folded by `operator.add` or by `add_messages`, and the steps that write it."""

import operator
from typing import Annotated, Any, TypedDict

import pytest
from langgraph.graph.message import add_messages

from vorl_pipeline.steps import transform


class AddedState(TypedDict, total=False):
    trail: Annotated[list, operator.add]
    out: Any
    answer: Any


class MessageState(TypedDict, total=False):
    trail: Annotated[list, add_messages]
    out: Any
    answer: Any


@pytest.fixture(params=[AddedState, MessageState], ids=["operator.add", "add_messages"])
def state_type(request):
    return request.param


def names(trail):
    return [getattr(item, "content", item) for item in trail or []]


def say(word):
    return transform(lambda data: [word], output_state="trail", name=word)
