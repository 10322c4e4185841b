"""Exporting a pipeline as a tool: the record, its schemas and its tool function."""

import inspect
import re
from typing import TypedDict

import pytest
from langchain_core.tools import StructuredTool
from pydantic import BaseModel

from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.pipeline.pipeline import Pipeline

from pipeline_fakes import KeyedStep, Step

SHAPE = ("input_transform must return a dict with 'input' key and optional 'config' and/or 'context' keys. Return a "
         "dict in this shape from input_transform and retry.")
GENERIC = "Error in input_transform. Check that input_transform handles the given input and retry."


class Question(TypedDict):
    query: str


class Session(BaseModel):
    session_id: str


class Answer(BaseModel):
    answer: str


class RecordingPipeline(Pipeline):
    """A pipeline whose invocations are recorded and answered with a fixed state."""

    def __init__(self, *args, result=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []
        self.result = result if result is not None else {"answer": "42", "extra": True}

    async def invoke(self, initial_state=None, config=None, context=None, **kwargs):
        self.calls.append((initial_state, config, context))
        return dict(self.result)


def answering(**kwargs):
    return RecordingPipeline([KeyedStep("answer", ["query"], ["answer"])], **kwargs)


def test_tool_record():
    pipeline = answering(name="qa")
    tool = pipeline.as_tool()
    assert (tool.name, tool.description, tool.is_async) == (
        "qa", "A pipeline tool that processes input through 1 step(s).", True)
    assert tool.input_schema["properties"].keys() == {"query"} and tool.input_schema["required"] == ["query"]
    assert tool.output_schema is None
    assert inspect.iscoroutinefunction(tool.func)

    unnamed = answering(name="").as_tool(description="")
    assert unnamed.name == "pipeline_tool" and unnamed.description.endswith("1 step(s).")
    assert answering().as_tool(description="Answers.").description == "Answers."


def test_export_needs_an_input_schema():
    opaque = RecordingPipeline([Step("opaque")])
    with pytest.raises(PipelineValueError, match="Pipeline must have an input schema defined"):
        opaque.as_tool()
    tool = opaque.as_tool(input_schema=Question, input_transform=lambda kwargs: {"input": kwargs})
    assert tool.input_schema["properties"].keys() == {"query"}
    with pytest.raises(PipelineValueError, match="input_schema requires input_transform"):
        opaque.as_tool(input_schema=Question)
    with pytest.raises(PipelineValueError, match="input_schema must be a TypedDict"):
        opaque.as_tool(input_schema=dict)


@pytest.mark.parametrize(
    "kwargs, initial_state",
    [
        ({"input": {"query": "q"}}, {"query": "q"}),
        ({"input": {"query": "q"}, "more": 1}, {"input": {"query": "q"}, "more": 1}),
        ({"query": "q"}, {"query": "q"}),
        ({}, {}),
    ],
)
async def test_default_mode_without_context(kwargs, initial_state):
    pipeline = answering()
    transform_calls = []
    tool = pipeline.as_tool(input_transform=lambda kw: transform_calls.append(kw))
    assert await tool.func(**kwargs) == pipeline.result
    assert pipeline.calls == [(initial_state, None, None)]
    assert transform_calls == []  # ignored in default mode


async def test_default_mode_with_a_context_schema():
    pipeline = answering(context_schema=Session)
    tool = pipeline.as_tool()
    assert list(tool.input_schema) == ["type", "properties", "required"]
    assert list(tool.input_schema["properties"]) == ["input", "context"] and tool.input_schema["required"] == ["input"]
    await tool.func(input={"query": "q"}, context={"session_id": "s"}, ignored=1)
    await tool.func(input={"query": "q"})
    assert pipeline.calls == [({"query": "q"}, None, {"session_id": "s"}), ({"query": "q"}, None, None)]
    for kwargs in ({"input": {}}, {"context": {"session_id": "s"}}):
        with pytest.raises(PipelineValueError, match=re.escape(GENERIC)) as info:
            await tool.func(**kwargs)
        assert "Missing required 'input' key." in str(info.value.__cause__)


@pytest.mark.parametrize(
    "transform, message, cause",
    [
        (lambda kw: [kw], GENERIC, "input_transform must return a dictionary."),
        (lambda kw: {"config": {}}, SHAPE, None),
        (lambda kw: {"input": "text"}, SHAPE, None),
        (lambda kw: 1 / 0, GENERIC, "division by zero"),
    ],
    ids=["not-a-dict", "no-input", "input-not-a-dict", "transform-raises"],
)
async def test_custom_mode_refusals(transform, message, cause):
    tool = answering().as_tool(input_schema=Question, input_transform=transform)
    with pytest.raises(PipelineValueError, match=re.escape(message)) as info:
        await tool.func(query="q")
    assert info.value.__cause__ is not None
    if cause:
        assert cause in str(info.value.__cause__)


async def test_custom_mode_and_output_shaping():
    pipeline = answering(output_type=Answer)
    tool = pipeline.as_tool(
        input_schema=Question,
        output_schema=Answer,
        input_transform=lambda kw: {"input": kw, "config": {"tags": ["t"]}, "context": None, "own": 1},
        output_transform=lambda result: {**result, "answer": result["answer"] + "!"},
    )
    assert tool.output_schema == Answer.model_json_schema()
    assert await tool.func(query="q") == {"answer": "42!"}
    assert pipeline.calls == [({"query": "q"}, {"tags": ["t"]}, None)]

    declared = pipeline.as_tool()
    assert declared.output_schema == Answer.model_json_schema()
    assert await declared.func(query="q") == {"answer": "42", "extra": True}  # declared, not filtered

    class Odd(TypedDict):
        answer: str

    assert answering(output_type=Odd).as_tool().output_schema["properties"].keys() == {"answer"}


async def test_langchain_accepts_the_tool_function():
    pipeline = answering(name="qa")
    tool = pipeline.as_tool(description="Answers questions.")
    langchain_tool = StructuredTool.from_function(
        coroutine=tool.func, name=tool.name, description=tool.description, args_schema=tool.input_schema)
    assert await langchain_tool.ainvoke({"query": "q"}) == pipeline.result
    assert pipeline.calls == [({"query": "q"}, None, None)]


@pytest.mark.parametrize("custom", [False, True], ids=["default_transform", "custom_transform"])
def test_a_tool_kept_on_its_pipeline_is_collected_with_it(custom):
    import gc
    import weakref

    pipeline = answering(input_type=Question)
    options = {"input_schema": Question, "input_transform": lambda arguments: {"input": arguments}} if custom else {}
    pipeline.tool = pipeline.as_tool(**options)  # a cycle through the tool function's captures
    alive = weakref.ref(pipeline)
    del pipeline
    gc.collect()
    assert alive() is None
