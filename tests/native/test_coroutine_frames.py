"""The coroutine-frame check: no plain Python-object local is alive across a co_await."""

import sys
import textwrap
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
import coroutine_frames  # noqa: E402

# Each coroutine names the locals the check must report in its name after `flags_`, or `clean_`.
SAMPLE = """
#include "native/bridge.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace py = pybind11;

struct Holder { py::object held; };
struct Guarded { vp::Local held; };

vp::Coro flags_object_list_error_struct_vector(py::object awaitable) {
    py::object object = py::none();
    py::list list;
    list.append(1);
    std::optional<py::error_already_set> error;
    error.emplace();
    Holder holder{py::none()};
    std::vector<py::object> vector{py::none()};
    co_await awaitable;
    co_return py::make_tuple(object, list, holder.held, vector.size(), error.has_value());
}

vp::Coro flags_moved_into_a_call(py::object awaitable, py::object factory) {
    py::object made = factory();
    vp::Coro inner = [](py::object value) -> vp::Coro { co_return value; }(std::move(made));
    co_await std::move(inner);
    co_return py::none();
}

vp::Coro flags_awaited_in_a_branch(py::object first, py::object second, bool which) {
    py::object pending = first;
    if (which) {
        co_await pending;
    }
    co_await second;
    co_return py::none();
}

vp::Coro flags_assigned_in_a_loop(py::object items) {
    py::object last;
    for (py::handle item : items) {
        py::object awaiting = py::reinterpret_borrow<py::object>(item);
        co_await awaiting;
        last = awaiting;
    }
    co_return last;
}

vp::Coro flags_captured_by_value(py::object cm, py::object other) {
    vp::Coro block = vp::async_with(cm, [other, &cm, kept = cm, count = 1](py::object value) -> vp::Coro {
        co_await value;
        co_return py::make_tuple(other, cm, kept, count);
    });
    co_return co_await std::move(block);
}

vp::Coro clean_locals_and_parameters(py::object awaitable, py::object other, const py::object &borrowed) {
    vp::Local local = py::none();
    vp::LocalList tasks;
    tasks.append(local);
    Guarded guarded{py::none()};
    py::handle handle = other;
    static py::object cached = py::none();
    co_await awaitable;
    py::object after = py::none();
    co_return py::make_tuple(local, tasks, guarded.held, handle, cached, after, borrowed);
}

vp::Coro clean_awaited_names(py::object first, py::object second) {
    py::object running = first;
    vp::Local result = co_await running;
    vp::Coro inner = [](py::object value) -> vp::Coro { co_return value; }(result);
    vp::Local moved = co_await std::move(inner);
    py::object again = second;
    co_await again;
    co_await running;  // emptied by the first await
    co_return moved;
}

vp::Coro clean_empty_until_assigned_by_the_await(py::object awaitable) {
    py::object route;
    try {
        py::object routing = awaitable;
        route = co_await routing;
    } catch (py::error_already_set &) {
    }
    co_return route;
}

py::object clean_not_a_coroutine(py::object value) {
    py::object copy = value;
    return copy;
}
"""


@pytest.fixture(scope="module")
def sample_findings(tmp_path_factory):
    path = tmp_path_factory.mktemp("frames") / "sample.cpp"
    path.write_text(textwrap.dedent(SAMPLE))
    return {(f.function, f.variable) for f in coroutine_frames.scan([path])}


EXPECTED = {
    ("flags_object_list_error_struct_vector", name) for name in ("object", "list", "error", "holder", "vector")
} | {
    ("flags_moved_into_a_call", "made"),
    ("flags_awaited_in_a_branch", "pending"),
    ("flags_assigned_in_a_loop", "last"),
    ("flags_captured_by_value.<lambda>", "[other]"),
    ("flags_captured_by_value.<lambda>", "[kept]"),
}


def test_reports_exactly_the_plain_python_locals_alive_at_an_await(sample_findings):
    assert sample_findings == EXPECTED


@pytest.mark.runs_long
def test_no_python_object_is_held_in_a_plain_local_across_an_await():
    findings = sorted(str(finding) for finding in coroutine_frames.scan())
    assert not findings, "Python objects held in plain locals across a co_await (make them vp::Local / vp::LocalList):\n" + "\n".join(findings)
