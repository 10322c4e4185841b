// The concurrency bound, its permits, and the gathering of work run at once (fan_out.hpp).
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/fan_out.hpp"
#include "vorl_pipeline/steps/step_failure.hpp"

#include <string>

namespace vorl::steps {
namespace py = pybind11;

// Runs awaitables at once under an optional bound and gathers their results. The checked bound
// becomes a semaphore, `holding_permit` runs one awaitable under a permit, and `gather_all` starts
// the tasks, waits for them and decides which failure to raise. The members of a run share a
// failed flag stored on the semaphore: an ordinary failure sets it, and a member that gets its
// permit afterwards is cancelled without starting its work. Coroutines that will not run are
// closed on the way out.
py::object checked_max_concurrency(py::handle value) {
    if (value.is_none()) {
        return py::none();
    }
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
        vp::raise(vorl::errors::type_error(), "max_concurrency must be an integer or None, got a value of type " +
                                                  vp::type_name(value) + ". Pass a positive integer and retry.");
    }
    int overflow = 0;
    const long long bound = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // `overflow` carries the sign of an integer too large for `long long`: 10**30 gives 1 and is
    // accepted, -10**30 gives -1 and is refused. The bound itself is meaningful only when
    // `overflow` is 0.
    if (overflow < 0 || (overflow == 0 && bound < 1)) {
        vp::raise(vorl::errors::value_error(), "max_concurrency must be a positive integer, got " +
                                                   vp::safe_str(value) + ". Pass a positive integer and retry.");
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object run_semaphore(py::handle bound) {
    if (!vp::truthy(bound)) {
        return py::none();
    }
    py::object semaphore = VP_IMPORT("asyncio", "Semaphore")(bound);
    // The flag has to exist from the start, because `mark_run_failed` sets it only on a semaphore
    // that already carries it.
    semaphore.attr(VP_STR("_vorl_run_failed")) = py::bool_(false);
    return semaphore;
}

// Futures and tasks are passed over. A coroutine dropped without being awaited or closed would
// make Python warn that it was never awaited.
void close_coroutines(py::handle awaitables) {
    py::handle is_coroutine = VP_IMPORT("asyncio", "iscoroutine");
    for (py::handle awaitable : awaitables) {
        if (vp::truthy(is_coroutine(awaitable))) {
            awaitable.attr("close")();
        }
    }
}

// LangGraph raises this family for control flow such as interrupts, so the functions below keep it
// apart from real failures.
bool bubbles_up(py::handle error) { return vp::isinstance(error, VP_IMPORT("langgraph.errors", "GraphBubbleUp")); }

void mark_run_failed(py::handle semaphore) {
    if (py::hasattr(semaphore, VP_STR("_vorl_run_failed"))) {
        semaphore.attr(VP_STR("_vorl_run_failed")) = py::bool_(true);
    }
}

bool run_failed(py::handle semaphore) {
    return vp::truthy(py::getattr(semaphore, VP_STR("_vorl_run_failed"), py::bool_(false)));
}

// Meant to run once the permit is held, since another member may have failed during the wait. The
// awaitable is closed before raising because nobody will await it afterwards.
void check_run_alive(py::handle semaphore, py::handle awaitable) {
    if (run_failed(semaphore)) {
        close_coroutines(py::make_tuple(awaitable));
        vp::raise(VP_IMPORT("asyncio", "CancelledError"), "Another member of the run failed.");
    }
}

// An interrupt or a cancellation leaves the flag unset, so members still waiting for a permit can
// run.
void note_member_failure(py::handle semaphore, py::handle error) {
    if (!bubbles_up(error) && !is_cancellation(error)) {
        mark_run_failed(semaphore);
    }
}

// The body run inside `async with`. It makes the same check and notes the same failures as the
// direct path in `holding_permit`, but leaves releasing to the semaphore's own exit.
vp::Coro permitted_work(py::object semaphore, py::object awaitable) {
    check_run_alive(semaphore, awaitable);
    try {
        co_return co_await awaitable;
    } catch (py::error_already_set &e) {
        note_member_failure(semaphore, e.value());
        throw;
    }
}

vp::Coro holding_permit(py::object semaphore, py::object awaitable) {
    if (!vp::truthy(semaphore)) {
        co_return co_await awaitable;
    }
    // The exact type is compared, so a subclass or another kind of semaphore goes through its own
    // `async with` protocol. Only the plain asyncio one is driven by direct acquire and release
    // calls.
    if (Py_TYPE(semaphore.ptr()) != reinterpret_cast<PyTypeObject *>(VP_IMPORT("asyncio", "Semaphore").ptr())) {
        try {
            vp::Coro bounded =
                vp::async_with(semaphore, [&](py::object) { return permitted_work(semaphore, awaitable); });
            co_return co_await std::move(bounded);
        } catch (py::error_already_set &) {
            close_coroutines(py::make_tuple(awaitable));  // closing one that ran changes nothing
            throw;
        }
    }
    vp::Local acquiring = vp::call_method(semaphore, VP_STR("acquire"));
    try {
        co_await acquiring;
    } catch (py::error_already_set &) {
        // No permit is held when the wait fails or is cancelled, so there is only the awaitable to
        // close and nothing to release.
        close_coroutines(py::make_tuple(awaitable));
        throw;
    }
    vp::Local outcome;
    try {
        check_run_alive(semaphore, awaitable);
        outcome = co_await awaitable;
    } catch (py::error_already_set &e) {
        vp::HandlingScope handling(e.value());
        // The flag is set before the permit is released, so the member that gets the permit next
        // finds the run failed.
        note_member_failure(semaphore, e.value());
        vp::call_method(semaphore, VP_STR("release"));
        throw;
    }
    vp::call_method(semaphore, VP_STR("release"));
    co_return outcome;
}

// Looks through the tasks in their list order, not by time of failure. An ordinary error wins over
// a bubbling one wherever it stands: an interrupt followed by a ValueError gives the ValueError.
// Cancelled tasks are skipped because asking them for their exception would raise. The result is
// null when none failed.
py::object first_failure(py::handle tasks) {
    py::object bubbling;
    for (py::handle task : tasks) {
        if (vp::truthy(task.attr(VP_STR("done"))()) && !vp::truthy(task.attr(VP_STR("cancelled"))())) {
            py::object error = task.attr(VP_STR("exception"))();
            if (error.is_none()) {
                continue;
            }
            if (!bubbles_up(error)) {
                return error;
            }
            if (!bubbling) {
                bubbling = error;
            }
        }
    }
    return bubbling;
}

py::list unfinished(py::handle tasks) {
    py::list pending;
    for (py::handle task : tasks) {
        if (!vp::truthy(task.attr(VP_STR("done"))())) {
            pending.append(task);
        }
    }
    return pending;
}

vp::Coro cancel_and_wait(py::object tasks) {
    for (py::handle task : tasks) {
        task.attr("cancel")();
    }
    // Exceptions are collected as results, so an error from a task being stopped does not replace
    // the failure that `gather_all` is about to raise.
    py::object ending = vp::gather(tasks, /*return_exceptions=*/true);
    co_await ending;
    co_return py::none();
}

// Fills the caller's list as it goes, so tasks already started can still be cancelled after an
// error. If the third of five awaitables fails, `started` is 2 and the items at indexes 2 to 4 are
// closed. Returns the error, or null on success.
py::object start_tasks(py::handle awaitables, py::list &tasks) {
    py::handle ensure_future = VP_IMPORT("asyncio", "ensure_future");
    py::list pending = VP_IMPORT("builtins", "list")(awaitables);
    Py_ssize_t started = 0;
    try {
        for (py::handle awaitable : pending) {
            tasks.append(ensure_future(awaitable));
            ++started;
        }
    } catch (py::error_already_set &e) {
        close_coroutines(pending[py::slice(started, py::len(pending), 1)]);
        return e.value();
    }
    return py::object();
}

py::list task_results(py::handle tasks) {
    py::list results;
    for (py::handle task : tasks) {
        results.append(vp::call_method(task, VP_STR("result")));
    }
    return results;
}

// Null means that some task failed or was cancelled; `gather_all` then looks for the reason with
// `first_failure`.
py::object results_if_all_succeeded(py::handle tasks) {
    try {
        return task_results(tasks);
    } catch (py::error_already_set &) {
        return py::object();
    }
}

vp::Coro gather_all(py::object awaitables) {
    vp::LocalList tasks;
    vp::Local failure = start_tasks(awaitables, tasks);  // an awaitable that cannot become a task
    // `asyncio.wait` refuses an empty set, so no work is answered here.
    if (!failure && tasks.empty()) {
        co_return py::list();
    }
    vp::Local waiting_for = py::object(tasks);
    while (!failure) {
        py::object waiting =
            VP_IMPORT("asyncio", "wait")(waiting_for, py::arg("return_when") = VP_IMPORT("asyncio", "FIRST_EXCEPTION"));
        py::object pending;
        try {
            py::object waited = co_await waiting;
            pending = py::tuple(waited)[1];
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_GeneratorExit)) {
                throw;  // the run is being closed: nothing may be awaited any more
            }
            failure = e.value();  // what ended the wait from outside (a cancellation)
            break;
        }
        if (py::len(pending) == 0) {
            py::object results = results_if_all_succeeded(tasks);
            if (results) {
                co_return results;
            }
        }
        failure = first_failure(tasks);
        if (!failure) {
            break;  // all ended, none failed: the results raise what cancelled one
        }
        waiting_for = unfinished(tasks);
        // A bubbling error is set aside while others still run. If A is interrupted while B works,
        // the loop waits for B; should B then raise a ValueError, that is raised, otherwise A's
        // interrupt is found again. An ordinary error ends the loop at once.
        if (bubbles_up(failure) && !py::list(waiting_for).empty()) {
            failure = py::object();  // the others run on to their end
        }
    }
    if (failure) {
        vp::Coro stopping = cancel_and_wait(tasks);
        co_await std::move(stopping);
        vp::raise_instance(failure);
    }
    co_return task_results(tasks);
}

}  // namespace vorl::steps
