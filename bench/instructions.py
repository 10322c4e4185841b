"""Instructions of each leaf step kind against the Python `async def` node doing the same user work, counted
under valgrind (which load does not change) by bench.invoke_bench's counted runs.

For each kind it prints what a step node costs beyond the Python node (per node, from chains of 1 and 20 steps)
and what `Pipeline.invoke` costs beyond its compiled graph (a 1-step pipeline against the same step node in a
hand-written graph, invoked the same way).

    python -m bench.instructions [kind ...] [--repeats N]
"""

import argparse
import statistics
from concurrent.futures import ThreadPoolExecutor

from bench.invoke_bench import COUNTED_CALLS, COUNTED_REPEATS, COUNTED_SIDES, COUNTING_JOBS, KINDS, LONG, instructions
from bench.invoke_bench import refuse_unknown_names

LENGTHS = (1, LONG)


def counted_per_invocation(kinds, repeats):
    """Instructions per invocation by (kind, side, length), the step nodes in the hand-written graph at 1 step
    only: the median over `repeats` of a run of COUNTED_CALLS invocations less a run of none, over the calls."""
    runs = [(kind.name, length, side, calls) for kind in kinds for side in COUNTED_SIDES for length in LENGTHS
            for calls in (0, COUNTED_CALLS) if side != "nodes" or length == 1]
    with ThreadPoolExecutor(COUNTING_JOBS) as pool:
        counts = list(pool.map(lambda run: instructions(*run), runs * repeats))
    counted = {run: statistics.median(counts[index::len(runs)]) for index, run in enumerate(runs)}
    return {(name, side, length): (counted[name, length, side, COUNTED_CALLS] - counted[name, length, side, 0])
            / COUNTED_CALLS for name, length, side, _ in runs}


def report(kinds, repeats):
    per_invocation = counted_per_invocation(kinds, repeats)
    print(f"(instructions; runs of {COUNTED_CALLS} invocations less runs of none, the median of {repeats} runs each)")
    print(f"{'kind':<18} {'per node beyond the Python node':>32} {'per invoke beyond the compiled graph':>38}")
    for kind in kinds:
        ours, theirs = ({length: per_invocation[kind.name, side, length] for length in LENGTHS}
                        for side in ("ours", "theirs"))
        per_node = ((ours[LONG] - ours[1]) - (theirs[LONG] - theirs[1])) / (LONG - 1)
        per_invoke = ours[1] - per_invocation[kind.name, "nodes", 1]
        print(f"{kind.name:<18} {per_node / 1e3:31.2f}k {per_invoke / 1e3:37.2f}k")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("kinds", nargs="*", help="the kinds to count (all when none is named)")
    parser.add_argument("--repeats", type=int, default=COUNTED_REPEATS, help="counted runs of each figure")
    arguments = parser.parse_args()
    refuse_unknown_names(arguments.kinds, [kind.name for kind in KINDS])
    report([kind for kind in KINDS if kind.name in arguments.kinds] or KINDS, arguments.repeats)
