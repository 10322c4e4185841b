"""Scripted model invokers for the router tests: an LM invoker and a DM invoker that answer what the
test scripts (a value, a function of the request, or an error to raise), record every request, and
may hold their answers until the test releases them; a recording invoker builder; a log reader."""

import asyncio
import inspect
import json
import logging

import pytest

from vorl_inference.dm_invoker.dm_invoker import BaseDMInvoker
from vorl_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorl_inference.prompt_builder import USER_ROLE
from vorl_inference.schema import LMOutput, OutputTransformerType

JSON_CONFIG = {"output_transformer": OutputTransformerType.JSON}


async def _scripted(answer, *request):
    value = answer(*request) if callable(answer) else answer
    if inspect.isawaitable(value):
        value = await value
    if isinstance(value, BaseException):
        raise value
    return value


class ScriptedLMInvoker(BaseLMInvoker):
    """A language model answering `answer`: a text or an LMOutput as it is, any other value as its
    JSON text (so a JSON invoker hands back that value). `answer` may be a function of the messages."""

    def __init__(self, answer, model_id="scripted/router", config=JSON_CONFIG):
        super().__init__(model_id=model_id, config=config)
        self.answer = answer
        self.calls = []

    async def _invoke(self, messages, **kwargs):
        self.calls.append(messages)
        value = await _scripted(self.answer, messages)
        return value if isinstance(value, (str, LMOutput)) else json.dumps(value)


class ScriptedDMInvoker(BaseDMInvoker):
    """A decision model answering `answer` (a DMOutput, a mapping of answers, or a function of the
    state, questions and hyperparameters)."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    async def _invoke(self, state, questions, hyperparameters):
        self.calls.append((state, questions, hyperparameters))
        return await _scripted(self.answer, state, questions, hyperparameters)


class RecordingInvokerBuilder:
    """Stands in for `build_lm_invoker`: records its keywords and builds a scripted invoker with them."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []
        self.invokers = []

    def __call__(self, model_id, config=None, **kwargs):
        self.calls.append({"model_id": model_id, "config": config, **kwargs})
        invoker = ScriptedLMInvoker(self.answer, model_id=model_id, config=config)
        self.invokers.append(invoker)
        return invoker


@pytest.fixture
def invoker_builder(monkeypatch):
    """A recording invoker builder in place of the inference library's, answering a route "chart"."""
    builder = RecordingInvokerBuilder({"route": "chart"})
    monkeypatch.setattr("vorl_inference.lm_invoker.build_lm_invoker", builder)
    return builder


def user_contents(messages):
    """The contents of the user message of one request."""
    return next(message.contents for message in messages if message.role == USER_ROLE)


def warnings_of(caplog, logger_name):
    """The warning texts logged by `logger_name`, in order."""
    return [r.getMessage() for r in caplog.records if r.name == logger_name and r.levelno == logging.WARNING]


class Gate:
    """Holds every scripted answer until `expected` requests are waiting, then lets them all go."""

    def __init__(self, expected):
        self.expected = expected
        self.waiting = 0
        self.most_waiting = 0
        self.open = asyncio.Event()

    async def pass_through(self):
        self.waiting += 1
        self.most_waiting = max(self.most_waiting, self.waiting)
        if self.waiting == self.expected:
            self.open.set()
        await self.open.wait()
        self.waiting -= 1


