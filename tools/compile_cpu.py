"""Prints the compile CPU time of each source file, compiled with the build's own command.

Reads build/cmake/compile_commands.json (written by every build), compiles each file with its command
into a scratch object, a few at a time, and reports the user+system CPU seconds of each compiler run:
the precompiled header, the files over a limit, then the median, p90, max and total. The precompiled header is built first (into
the scratch folder, as every other file is), since every other command reads it.

    python tools/compile_cpu.py                          # every file, 4 at a time
    python tools/compile_cpu.py --jobs 8 --over 4.0      # list the files over 4 CPU-s
    python tools/compile_cpu.py src/vorl_pipeline/steps  # the files under the paths given
"""

from __future__ import annotations

import argparse
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DATABASE = ROOT / "build" / "cmake" / "compile_commands.json"


def cpu_seconds(command: list[str], directory: str) -> float:
    """Runs `command` in `directory` and returns the CPU seconds the compiler and its children used."""
    process = subprocess.Popen(command, cwd=directory, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    errors = process.stderr.read().decode(errors="replace") if process.stderr else ""
    if process.returncode != 0:
        raise RuntimeError(f"{shlex.join(command)} failed:\n{errors}")
    return usage.ru_utime + usage.ru_stime


def in_scratch(command: str, output: Path, header: Path | None) -> list[str]:
    """The entry's command, writing to `output` and reading the precompiled `header` (a copy of the build's)
    instead of the build tree's, so that the build's own files stay untouched."""
    words = shlex.split(command)
    words[words.index("-o") + 1] = str(output)
    if header is not None and "-include" in words:
        words[words.index("-include") + 1] = str(header)
    return words


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("paths", nargs="*", type=Path, help="files or folders to measure (default: every file)")
    parser.add_argument("--jobs", type=int, default=4, help="compilers run at once (default 4)")
    parser.add_argument("--over", type=float, default=3.0, help="list the files over this many CPU-s (default 3)")
    options = parser.parse_args()
    if not DATABASE.exists():
        print(f"{DATABASE} is missing: run `make build` once first", file=sys.stderr)
        return 2

    entries = json.loads(DATABASE.read_text())
    header = [entry for entry in entries if entry["output"].endswith(".gch")]
    sources = [entry for entry in entries if not entry["output"].endswith(".gch")]
    wanted = [path.resolve() for path in options.paths]
    if wanted:
        sources = [e for e in sources if any(Path(e["file"]).is_relative_to(path) for path in wanted)]

    with tempfile.TemporaryDirectory() as scratch:
        timings: dict[str, float] = {}
        copied_header = None
        for entry in header:
            source_header = Path(entry["output"] if os.path.isabs(entry["output"])
                                 else Path(entry["directory"]) / entry["output"]).with_suffix("")
            copied_header = Path(scratch) / source_header.name
            copied_header.write_text(source_header.read_text())
            command = in_scratch(entry["command"], copied_header.with_name(copied_header.name + ".gch"), copied_header)
            timings[f"{source_header.name} (precompiled header)"] = cpu_seconds(command, entry["directory"])

        def measure(indexed: tuple[int, dict]) -> tuple[str, float]:
            index, entry = indexed
            command = in_scratch(entry["command"], Path(scratch) / f"{index}.o", copied_header)
            return str(Path(entry["file"]).relative_to(ROOT)), cpu_seconds(command, entry["directory"])

        with ThreadPoolExecutor(options.jobs) as pool:
            timings.update(pool.map(measure, enumerate(sources)))

    header_names = [name for name in timings if name.endswith("(precompiled header)")]
    for name in header_names:
        print(f"{timings.pop(name):6.2f}  {name}")
    values = sorted(timings.values())
    for name, seconds in sorted(timings.items(), key=lambda item: -item[1]):
        if seconds > options.over:
            print(f"{seconds:6.2f}  {name}")
    p90 = values[min(len(values) - 1, int(0.9 * len(values)))]
    print(f"{len(values)} files, {options.jobs} at a time: median {statistics.median(values):.2f}, p90 {p90:.2f}, "
          f"max {values[-1]:.2f}, total {sum(values):.1f} CPU-s (the precompiled header apart)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
