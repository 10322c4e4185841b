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
    word: str
    items: list


class MessageState(TypedDict, total=False):
    trail: Annotated[list, add_messages]
    out: Any
    answer: Any
    word: str
    items: list


@pytest.fixture(params=[AddedState, MessageState], ids=["operator.add", "add_messages"])
def state_type(request):
    return request.param


def reducer_state_types(**keys):
    """By reducer name, a state type whose trail that reducer folds, with `keys` (name: type) beside it."""
    return {name: TypedDict("State", {"trail": Annotated[list, reducer], **keys}, total=False)
            for name, reducer in (("operator_add", operator.add), ("add_messages", add_messages))}


def names(trail):
    """The words of a trail, as written or as messages."""
    return [getattr(item, "content", item) for item in trail or []]


def say(word, key="trail"):
    """Appends `word` to the reducer key `key`."""
    return transform(lambda data: [word], output_state=key, name=word)
