"""Literal, group, cache and invocation records."""

import dataclasses
import enum

import pydantic
import pytest

from vorl_pipeline.exceptions import PipelineTypeError
from vorl_pipeline.types import CacheConfig, Group, PipelineInvocation, Val


class Key(enum.StrEnum):
    DOCS = "docs"


@pytest.mark.parametrize("value", ["docs", Key.DOCS, Val(3), Val(None)])
def test_group_accepts_keys_and_literals(value):
    assert Group(value).value is value
    assert Group(value=value) == Group(value)


@pytest.mark.parametrize("value", [3, None, {"a": 1}, Group("docs")])
def test_group_refuses_other_values(value):
    with pytest.raises(PipelineTypeError) as info:
        Group(value)
    assert info.value.message == "Group value must be a string or a Val. Pass one of these and retry."


def test_val_is_a_frozen_record():
    listed = Val([1, 2])
    assert listed == Val([1, 2]) and repr(listed) == "Val(value=[1, 2])"
    with pytest.raises(TypeError):
        hash(listed)
    assert hash(Val("a")) == hash(("a",))
    assert Val("docs") != "docs" and Val("docs") != Group("docs")
    assert repr(Group(Val(1))) == "Group(value=Val(value=1))"
    with pytest.raises(dataclasses.FrozenInstanceError):
        listed.value = 1
    match Val(5):
        case Val(found):
            assert found == 5
    with pytest.raises(TypeError):
        Val(1) < Val(2)
    assert Val.__module__ == Group.__module__ == "vorl_pipeline.types"


def test_pipeline_invocation():
    invocation = PipelineInvocation(input={"q": 1})
    assert (invocation.input, invocation.config, invocation.context) == ({"q": 1}, None, None)
    assert list(PipelineInvocation.model_fields) == ["input", "config", "context"]
    with pytest.raises(pydantic.ValidationError):
        invocation.input = {}
    for bad in ({}, {"input": [1]}, {"input": {}, "config": 3}, {"input": {}, "context": "x"}):
        with pytest.raises(pydantic.ValidationError):
            PipelineInvocation(**bad)


def test_cache_config():
    store = object()
    config = CacheConfig(store=store)
    assert (config.store, config.name, config.key_func) == (store, None, None)
    assert [f.description for f in CacheConfig.model_fields.values()] == [
        "The cache store instance to use for caching results",
        "A custom name for the cache",
        "A function to generate cache keys",
    ]
    config.name = "renamed"
    assert config.name == "renamed"
    for bad in ({}, {"store": store, "key_func": 3}):
        with pytest.raises(pydantic.ValidationError):
            CacheConfig(**bad)
