"""Pipelines whose checkpointer is a data store: halting, resuming, history and fork, across processes."""

import asyncio
import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest
from checkpoint_support import asking_pipeline, counting_pipeline, run_script, worker_command

from vorl_core.schema.chunk import Chunk

from vorl_datastore import SQLiteDataStore
from vorl_datastore.core.filters import filter as F
from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.pipeline.checkpoint import CheckpointSaverError, DataStoreSaver


def run_in_new_process(source):
    """Run `source` in a fresh interpreter and return the JSON it prints."""
    done = subprocess.run(
        [sys.executable, "-c", run_script(textwrap.dedent(source))], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


async def test_a_data_store_checkpointer_is_wrapped_and_runs_resume_and_fork(store):
    pipeline = asking_pipeline(store)
    assert isinstance(pipeline.checkpointer, DataStoreSaver) and pipeline.checkpointer.data_store is store
    halted = await pipeline.invoke({"x": 1}, thread_id="t")
    assert [item.value for item in halted["__interrupt__"]] == ["Which answer?"]
    assert (await pipeline.get_state("t")).next == ("ask",)
    assert await pipeline.resume("t", "yes") == {"x": 2, "answer": "yes", "done": True}

    history = [snapshot async for snapshot in pipeline.get_state_history("t")]
    assert [snapshot.metadata["step"] for snapshot in history] == [3, 2, 1, 0, -1]
    start = next(snapshot for snapshot in history if snapshot.next == ("add",))
    forked = await pipeline.afork_from("t", start.config["configurable"]["checkpoint_id"], {"x": 40})
    resumed = await pipeline.invoke(None, forked)
    assert [item.value for item in resumed["__interrupt__"]] == ["Which answer?"]
    assert await pipeline.resume("t", "no") == {"x": 41, "answer": "no", "done": True}


async def test_history_honours_limit_before_and_filter_past_500_checkpoints(store):
    pipeline = asking_pipeline(store)
    for run in range(110):  # five checkpoints per run
        await pipeline.invoke({"x": run}, thread_id="t")
        await pipeline.resume("t", str(run))
    history = [snapshot async for snapshot in pipeline.get_state_history("t")]
    assert len(history) > 500
    ids = [snapshot.config["configurable"]["checkpoint_id"] for snapshot in history]
    assert ids == sorted(ids, reverse=True) and history[0].values["answer"] == "109"
    latest = await pipeline.get_state("t")
    assert latest.config["configurable"]["checkpoint_id"] == ids[0]

    assert [s.config["configurable"]["checkpoint_id"] async for s in pipeline.get_state_history("t", limit=3)] == ids[:3]
    older = [s async for s in pipeline.get_state_history("t", before=history[500].config, limit=2)]
    assert [s.config["configurable"]["checkpoint_id"] for s in older] == ids[501:503]
    inputs = [s async for s in pipeline.get_state_history("t", history_filter={"source": "input"})]
    assert len(inputs) == 110 and all(s.metadata["source"] == "input" for s in inputs)

    await pipeline.checkpointer.adelete_thread("t")
    assert [s async for s in pipeline.get_state_history("t")] == []
    with pytest.raises(PipelineValueError, match="Limit must be a positive integer"):
        pipeline.get_state_history("t", limit=0)


async def test_a_new_process_resumes_a_halted_thread(tmp_path):
    path = tmp_path / "halted.db"
    halted = await asking_pipeline(SQLiteDataStore(path)).invoke({"x": 4}, thread_id="job-1")
    assert "__interrupt__" in halted
    finished = run_in_new_process(
        f"""
        import asyncio, json
        from checkpoint_support import asking_pipeline
        from vorl_datastore import SQLiteDataStore

        async def main():
            pipeline = asking_pipeline(SQLiteDataStore({str(path)!r}))
            print(json.dumps(await pipeline.resume("job-1", "from another process")))

        asyncio.run(main())
        """
    )
    assert finished == {"x": 5, "answer": "from another process", "done": True}


async def test_a_killed_run_resumes_from_its_last_checkpoint(tmp_path):
    path, log = tmp_path / "killed.db", tmp_path / "steps.log"
    doomed = subprocess.Popen(
        [
            sys.executable,
            "-c",
            run_script(
                textwrap.dedent(
                    f"""
                    import asyncio
                    from checkpoint_support import counting_pipeline
                    from vorl_datastore import SQLiteDataStore

                    pipeline = counting_pipeline(SQLiteDataStore({str(path)!r}), {str(log)!r}, stall_at=3)
                    asyncio.run(pipeline.invoke({{"x": 1}}, thread_id="job"))
                    """
                )
            ),
        ]
    )
    saver = DataStoreSaver(SQLiteDataStore(path))
    try:
        for _ in range(600):  # until step 3 runs and the checkpoint after step 2 is stored
            latest = await saver.aget_tuple({"configurable": {"thread_id": "job"}}) if path.exists() else None
            if log.exists() and "s3" in log.read_text() and latest and "s2" in latest.checkpoint["channel_values"]:
                break
            assert doomed.poll() is None, "the run ended before it was killed"
            await asyncio.sleep(0.05)
        else:
            pytest.fail("the run never reached its third step")
    finally:
        doomed.send_signal(signal.SIGKILL)
        doomed.wait()

    resumed = await counting_pipeline(SQLiteDataStore(path), log).invoke(None, thread_id="job")
    assert resumed == {"x": 1, "s1": 11, "s2": 21, "s3": 31, "s4": 41}
    runs = [line.split() for line in log.read_text().splitlines()]
    assert [step for pid, step in runs if pid == str(doomed.pid)] == ["s1", "s2", "s3"]
    assert [step for pid, step in runs if pid == str(os.getpid())] == ["s3", "s4"]


def test_two_workers_share_one_store(tmp_path):
    path = str(tmp_path / "shared.db")
    workers = [
        subprocess.Popen(worker_command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for _ in range(2)
    ]

    def ask(worker, **command):
        worker.stdin.write(json.dumps({"path": path, **command}) + "\n")
        worker.stdin.flush()
        return json.loads(worker.stdout.readline())

    try:
        first, second = workers
        assert ask(first, op="run", thread="a", value=1)["result"]["__interrupt__"] == ["Which answer?"]
        assert ask(second, op="run", thread="b", value=10)["result"]["__interrupt__"] == ["Which answer?"]
        resumed_a = ask(second, op="resume", thread="a", value="by the second")
        resumed_b = ask(first, op="resume", thread="b", value="by the first")
        assert resumed_a["result"] == {"x": 2, "answer": "by the second", "done": True}
        assert resumed_b["result"] == {"x": 11, "answer": "by the first", "done": True}
        assert resumed_a["pid"] == second.pid and resumed_b["pid"] == first.pid
    finally:
        for worker in workers:
            worker.stdin.close()
            worker.wait(timeout=60)
    assert all(worker.returncode == 0 for worker in workers)


async def test_resuming_from_a_corrupted_checkpoint_names_the_record(store):
    pipeline = asking_pipeline(store)
    await pipeline.invoke({"x": 1}, thread_id="t")
    records = await store.fulltext.retrieve(collection="pipeline-checkpoints", filters=F.eq("record_type", "checkpoint"))
    broken = [Chunk(id=record.id, content="{not json", metadata=record.metadata) for record in records]
    await store.fulltext.create(broken, collection="pipeline-checkpoints", on_conflict="replace")
    with pytest.raises(CheckpointSaverError, match=r"^Checkpoint record \S+ of thread t at checkpoint \S+ cannot be decoded"):
        await pipeline.resume("t", "yes")
