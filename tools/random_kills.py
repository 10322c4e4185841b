"""Kills pipeline runs at random and counts how their threads recover.

Each round runs THREADS threads of one shape (tests/checkpoint/kill_shapes.py: an awaiting component, one in a
try-catch fallback, a map-reduce whose mapper awaits a pipeline, a subgraph step) at once on one saver, each
answered to its end, in a process that SIGKILLs itself after a random time within a run's length; a new process
then drives every thread to its end. Each thread's final state is compared with that of a run with no kill:

- ok: the same state, and no question asked more often;
- lost: an entry of the state missing;
- doubled: an entry there more often, or a question asked again after its answer was stored;
- crossed: another thread's entries, or answers placed at other questions;
- refused: the recovery's resume refused;
- failed: the recovery failed otherwise.

    .venv/bin/python tools/random_kills.py [--rounds-per-case N] [--threads N] [--workers N] [--seed N] [--show]

Prints the counts by shape and saver and in all. Threads that ended before their kill, and rounds that did, are
counted apart."""

import argparse
import collections
import concurrent.futures
import json
import random
import sys
import tempfile
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "checkpoint"))
from kill_shapes import SAVERS, SHAPES, Server  # noqa: E402

OUTCOMES = ("ok", "lost", "doubled", "crossed", "refused", "failed")


def expected_for(reference, thread):
    """The reference outcome of thread t0, as thread `thread` ends."""
    return json.loads(json.dumps(reference).replace("t0", thread))


def elements(value, key):
    """The entries of a state's value under `key`, nested lists flattened, as (key, entry) pairs."""
    if isinstance(value, list):
        for item in value:
            yield from elements(item, key)
    else:
        yield key, json.dumps(value)


def classify(outcome, expected, thread, threads):
    if "error" in outcome:
        return "refused" if outcome["error"].startswith("PipelineValueError") else "failed"
    if "status" in outcome:
        return "failed"
    result, wanted = outcome["result"], expected["result"]
    text = json.dumps(result)
    if any(f"{other}-" in text or f"w-{other}" in text for other in threads if other != thread):
        return "crossed"
    if outcome["questions"] > expected["questions"]:
        return "doubled"
    got = collections.Counter(pair for key, value in result.items() for pair in elements(value, key))
    want = collections.Counter(pair for key, value in wanted.items() for pair in elements(value, key))
    missing, extra = want - got, got - want
    if missing and not extra:
        return "lost"
    if extra and not missing:
        return "doubled"
    if missing:
        return "crossed" if all("-ans-" in entry for _, entry in missing + extra) else "lost"
    return "ok" if result == wanted else "crossed"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds-per-case", type=int, default=10)
    parser.add_argument("--threads", type=int, default=6)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--seed", type=int, default=60)
    parser.add_argument("--show", action="store_true", help="print each outcome but ok on stderr")
    options = parser.parse_args()
    threads = [f"t{index}" for index in range(options.threads)]
    scratch = tempfile.TemporaryDirectory(prefix="random-kills-")
    local = threading.local()
    servers = []

    def server():
        if not hasattr(local, "server"):
            local.server = Server()
            servers.append(local.server)
        return local.server

    def calibrate(case):
        """How long a run of the case's threads lasts with no kill, and how thread t0 ends."""
        shape, kind = case
        reply = server().run(shape=shape, kind=kind, threads=threads, kill_after=3600.0,
                             folder=tempfile.mkdtemp(dir=scratch.name))
        return case, reply["doomed"]["seconds"], reply["doomed"]["outcomes"]["t0"]

    def run_round(task):
        (shape, kind), delay, references = task
        reply = server().run(shape=shape, kind=kind, threads=threads, kill_after=delay,
                             folder=tempfile.mkdtemp(dir=scratch.name))
        if not reply["killed"]:
            return shape, kind, None
        counted = collections.Counter()
        for thread in threads:
            outcome = reply["recovered"].get(thread) if "status" not in reply["recovered"] else reply["recovered"]
            if outcome.get("ended before"):
                counted["ended before"] += 1
                continue
            verdict = classify(outcome, expected_for(references[shape, kind], thread), thread, threads)
            counted[verdict] += 1
            if verdict != "ok" and options.show:
                print(f"{shape} / {kind} / {thread}: {verdict}: {json.dumps(outcome)}", file=sys.stderr)
        return shape, kind, counted

    cases = [(shape, kind) for shape in SHAPES for kind in SAVERS]
    random.seed(options.seed)
    with concurrent.futures.ThreadPoolExecutor(options.workers) as pool:
        lengths, references = {}, {}
        for case, length, reference in pool.map(calibrate, cases):
            lengths[case], references[case] = length, reference
        tasks = [(case, random.uniform(0.0, lengths[case]), references)
                 for case in cases for _ in range(options.rounds_per_case)]
        totals, by_case = collections.Counter(), collections.defaultdict(collections.Counter)
        unkilled = ended_before = 0
        for shape, kind, counted in pool.map(run_round, tasks):
            if counted is None:
                unkilled += 1
                continue
            ended_before += counted.pop("ended before", 0)
            by_case[shape, kind].update(counted)
            totals.update(counted)
    for server_process in servers:
        server_process.close()
    scratch.cleanup()
    print(f"{'shape':24} {'saver':10} " + " ".join(f"{outcome:>8}" for outcome in OUTCOMES))
    for case in cases:
        print(f"{case[0]:24} {case[1]:10} " + " ".join(f"{by_case[case][outcome]:8d}" for outcome in OUTCOMES))
    print(f"{'all':35} " + " ".join(f"{totals[outcome]:8d}" for outcome in OUTCOMES))
    print(f"thread recoveries: {sum(totals.values())}; threads that had ended before their kill: {ended_before}; "
          f"rounds that ended before their kill: {unkilled}")


if __name__ == "__main__":
    main()
