"""Step support utilities against hand-written Python doing the same work."""

import asyncio

from vorl_pipeline.types import Val
from vorl_pipeline.utils.async_utils import execute_callable
from vorl_pipeline.utils.has_inputs_mixin import HasInputsMixin


class _Step(HasInputsMixin):
    pass


def _python_prepare(input_map, state, context):
    inputs = {}
    for arg, spec in input_map.items():
        if isinstance(spec, Val):
            inputs[arg] = spec.value
        elif spec in state:
            inputs[arg] = state[spec]
        else:
            inputs[arg] = context.get(spec)
    return inputs


def bench_input_resolution():
    from bench.run import compare  # run.py loads this module while it starts

    step = _Step({f"a{i}": f"k{i}" for i in range(8)} | {"fixed": Val(1), "ctx": "top_k"})
    state = {f"k{i}": i for i in range(8)}
    context = {"top_k": 3}

    def ours(n):
        for _ in range(n):
            step._prepare_inputs_from_dicts(state, context)

    def theirs(n):
        for _ in range(n):
            _python_prepare(step.input_map, state, context)

    compare("resolve a 10-argument input map vs a plain Python loop", ours, theirs, 100_000)


def bench_execute_coroutine_function():
    from bench.run import compare

    async def work(x):
        return x

    async def drive(run, n):
        for _ in range(n):
            await run(x=1)

    compare(
        "execute_callable on a coroutine function vs awaiting it",
        lambda n: asyncio.run(drive(lambda **kw: execute_callable(work, **kw), n)),
        lambda n: asyncio.run(drive(work, n)),
        50_000,
    )


CASES = [bench_input_resolution, bench_execute_coroutine_function]
