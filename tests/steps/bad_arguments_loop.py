"""Builds every public step class, error handler and step factory with randomly chosen bad arguments and
prints, as JSON, each call that ended in anything but a coded type or value error.

Run as a script (`python -X faulthandler bad_arguments_loop.py SEED CASES`), so a crash shows as a failed
process rather than taking the test session down."""

import inspect
import json
import random
import sys

from vorl_core import Component
from vorl_core.retry import RetryConfig
from vorl_datastore.cache import InMemoryCache

import vorl_pipeline.steps as steps
from vorl_pipeline.exceptions import PipelineTypeError, PipelineValueError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.types import CacheConfig, Group, Val


class Echo(Component):
    async def _run(self, text):
        return text


class Unprintable:
    """A value whose text forms fail, as a message built from it would."""

    def __repr__(self):
        raise RuntimeError("no repr")

    __str__ = __repr__


BAD_VALUES = [
    None, 0, -1, True, 1.5, float("nan"), 2**70, -(10**30), "", "   ", "x", "a\ud800", b"x", [], [1], [None],
    ["a", 1], ["a", None], {}, {"a": 1}, {1: "a"}, {"a": "b"}, {"a"}, {"a", "b"}, ("a",), (1, 2), object(),
    Unprintable(), len, type, Exception, Val(1), Group("x"), RetryConfig(), CacheConfig(store=InMemoryCache()),
    steps.KeepStepErrorHandler(), Pipeline(), [{"a": Val(1)}], [{"a": 3}], {"a": "b..c"}, Echo(),
    steps.NoOpStep("n"), [steps.NoOpStep("n")], {"a": steps.NoOpStep("n")}, lambda: None, iter([1]),
]

# Working values of the required parameters, so that each call fails only by what the loop chose.
VALID = {
    "name": "step", "message": "hello", "component": Echo(), "output_state": "out", "operation": len,
    "subgraph": Pipeline(), "fallback": lambda error, state, runtime, context: None,
    "branches": {"a": steps.NoOpStep("branch")}, "condition": lambda data: "a", "target": "x",
    "success_branch": steps.NoOpStep("ok"), "map_func": len, "body": steps.NoOpStep("body"),
    "if_branch": steps.NoOpStep("if"), "else_branch": steps.NoOpStep("else"), "input_state": "a",
    "input_states": ["a"],
}


def parameters(target):
    kinds = (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD)
    return [p for p in inspect.signature(target).parameters.values() if p.kind not in kinds]


def main(seed, cases):
    rng = random.Random(seed)
    targets = [getattr(steps, name) for name in steps.__all__]
    problems = []
    for case in range(cases):
        target = rng.choice(targets)
        given = parameters(target)
        arguments = {p.name: VALID[p.name] for p in given if p.default is p.empty and p.name in VALID}
        for parameter in rng.sample(given, rng.randint(1, len(given))) if given else []:
            arguments[parameter.name] = rng.choice(BAD_VALUES)
        try:
            target(**arguments)
        except (PipelineTypeError, PipelineValueError):
            pass
        except Exception as error:
            problems.append([case, target.__name__, type(error).__name__, str(error)[:200]])
    print(json.dumps(problems))


if __name__ == "__main__":
    main(seed=int(sys.argv[1]), cases=int(sys.argv[2]))
