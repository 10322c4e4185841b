"""A daemon thread inside native code while the interpreter finalizes: the runtime ends it as it next takes the
GIL, unwinding its native frames, and the process still exits cleanly, as it does when the frames are Python's.

Each case runs in processes of its own; the thread is inside the native call (a Python function it calls back
wakes every half millisecond) when the main thread exits, and several processes run each case at once to
meet the race from several sides."""

import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent(
    """
    import asyncio, socket, sys, threading, time

    inside = threading.Event()

    def dozing():
        inside.set()
        while True:
            time.sleep(0.0005)

    class Sleepy:
        def __deepcopy__(self, memo):
            dozing()

    class Uncopyable:
        def __deepcopy__(self, memo):
            raise TypeError("not copyable")

    class Dozing:
        def __await__(self):
            dozing()
            yield

    class Raising:
        def __await__(self):
            raise ValueError("failed")
            yield

    class DozingLog(list):
        def append(self, entry):
            dozing()

    class Exiting:
        def __enter__(self):
            return self
        def __exit__(self, *exc):
            dozing()

    def failing(value):
        raise ValueError(value)

    def dripping_server():
        # Answers every request with the headers of an image and then one byte every few milliseconds.
        listener = socket.create_server(("127.0.0.1", 0))
        def drip(connection):
            connection.recv(65536)
            connection.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Type: image/png\\r\\nContent-Length: 100000\\r\\n\\r\\n")
            inside.set()
            try:
                while True:
                    connection.send(b"x")
                    time.sleep(0.002)
            except OSError:
                pass
        def serve():
            while True:
                connection, _ = listener.accept()
                threading.Thread(target=drip, args=(connection,), daemon=True).start()
        threading.Thread(target=serve, daemon=True).start()
        return f"http://localhost:{listener.getsockname()[1]}/image.png"

    def download(deadline):
        from vorl_pipeline.router.preset.aurelio import router_image_multimodal
        return router_image_multimodal._download_image(
            dripping_server(), {"http"}, {"localhost"}, download_deadline=deadline)

    def testing():
        from vorl_pipeline import _native_testing
        return _native_testing

    def safe_deepcopy(value):
        from vorl_pipeline.utils.copy import safe_deepcopy
        return safe_deepcopy(value)

    def drive(coroutine):
        coroutine.send(None)

    CASES = {
        "callback": lambda: testing().catch_exception(dozing),
        "with-block": lambda: testing().with_block(Exiting(), lambda value: dozing()),
        "exit-while-handling": lambda: testing().with_block(Exiting(), failing),
        "deepcopy": lambda: safe_deepcopy([{"key": Sleepy()}]),
        "deepcopy-leaf": lambda: safe_deepcopy([Uncopyable(), {"key": Sleepy()}]),
        "coroutine": lambda: drive(testing().await_value(Dozing())),
        "coroutine-cleanup": lambda: drive(testing().await_logged(Dozing(), [])),
        "coroutine-handler": lambda: drive(testing().await_logged(Raising(), DozingLog())),
        "download": lambda: download(60.0),
    }

    case = sys.argv[1]
    if case == "download-deadline":
        # The download gives up at its deadline in the main thread, which then exits at once.
        assert download(0.05) is None
        sys.exit(0)
    # Imported before the thread starts, so that the thread's call is the only work left.
    testing(), safe_deepcopy(None)
    if case == "download":
        from vorl_pipeline.router.preset.aurelio import router_image_multimodal
    threading.Thread(target=CASES[case], daemon=True).start()
    assert inside.wait(240)
    time.sleep(0.01)
    """
)

CASES = [
    "callback",
    "with-block",
    "exit-while-handling",
    "deepcopy",
    "deepcopy-leaf",
    "coroutine",
    "coroutine-cleanup",
    "coroutine-handler",
    "download",
    "download-deadline",
]
RUNS = 4


@pytest.mark.parametrize("case", CASES)
def test_the_process_exits_cleanly_while_a_daemon_thread_is_in_native_code(case):
    runs = [
        subprocess.Popen([sys.executable, "-c", SCRIPT, case], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
        for _ in range(RUNS)
    ]
    for run in runs:
        out, err = run.communicate(timeout=300)
        assert run.returncode == 0, err
        assert "Fatal Python error" not in err and "FATAL" not in err, err
