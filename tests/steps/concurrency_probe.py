"""Watches work that runs at once: how much is in flight, in which order it started, what got cancelled."""

import asyncio
import gc


class Probe:
    """Counts the calls of `run` in flight and records starts, ends and cancellations by label."""

    def __init__(self):
        self.in_flight = 0
        self.most_in_flight = 0
        self.started = []
        self.finished = []
        self.cancelled = []

    async def run(self, label, seconds=0.0, error=None):
        self.started.append(label)
        self.in_flight += 1
        self.most_in_flight = max(self.most_in_flight, self.in_flight)
        try:
            await asyncio.sleep(seconds)
            if error is not None:
                raise error
        except asyncio.CancelledError:
            self.cancelled.append(label)
            raise
        finally:
            self.in_flight -= 1
        self.finished.append(label)
        return label

    async def wait_started(self, count):
        while len(self.started) < count:
            await asyncio.sleep(0)


async def unretrieved_task_errors(run):
    """Awaits `run()` (expecting it to fail) and returns the loop's reports of task errors nobody read."""
    loop = asyncio.get_running_loop()
    reports = []
    loop.set_exception_handler(lambda loop, context: reports.append(context["message"]))
    try:
        await run()
    except Exception:
        pass
    gc.collect()
    await asyncio.sleep(0)
    loop.set_exception_handler(None)
    return reports
