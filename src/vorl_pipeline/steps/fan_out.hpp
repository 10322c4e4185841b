// What the steps that run work at once share: the concurrency bound, its permits, and gathering
// that leaves nothing running or unstarted behind a failure.
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/step_failure.hpp"

#include <string>

namespace vorl::steps {
namespace py = pybind11;

// `max_concurrency` as given when it is None or an int (not a bool) of at least 1; a coded error otherwise.
inline py::object checked_max_concurrency(py::handle value) {
    if (value.is_none()) {
        return py::none();
    }
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
        vp::raise(vorl::errors::type_error(),
                  "max_concurrency must be an integer or None, got a value of type " +
                      vp::type_name(value) + ". Pass a positive integer and retry.");
    }
    int overflow = 0;
    const long long bound = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow < 0 || (overflow == 0 && bound < 1)) {
        vp::raise(vorl::errors::value_error(),
                  "max_concurrency must be a positive integer, got " + vp::safe_str(value) +
                      ". Pass a positive integer and retry.");
    }
    return py::reinterpret_borrow<py::object>(value);
}

// A semaphore with `bound` permits for one run, or None when there is no bound. It carries whether a member
// of the run has failed (see permitted_work).
inline py::object run_semaphore(py::handle bound) {
    if (!vp::truthy(bound)) {
        return py::none();
    }
    py::object semaphore = VP_IMPORT("asyncio", "Semaphore")(bound);
    semaphore.attr(VP_STR("_vorl_run_failed")) = py::bool_(false);
    return semaphore;
}

// Closes each coroutine of `awaitables` (closing one that ran or finished changes nothing).
inline void close_coroutines(py::handle awaitables) {
    py::handle is_coroutine = VP_IMPORT("asyncio", "iscoroutine");
    for (py::handle awaitable : awaitables) {
        if (vp::truthy(is_coroutine(awaitable))) {
            awaitable.attr("close")();
        }
    }
}

// Whether `error` is one the graph library passes up through a node to its run (an interrupt, a command for
// the parent graph) rather than a failure.
inline bool bubbles_up(py::handle error) {
    return vp::isinstance(error, VP_IMPORT("langgraph.errors", "GraphBubbleUp"));
}

// A member's failure ends its whole run, so a permit the failing member gives back starts no waiting one:
// a run's own semaphore is marked (one a caller passed in is left alone).
inline void mark_run_failed(py::handle semaphore) {
    if (py::hasattr(semaphore, VP_STR("_vorl_run_failed"))) {
        semaphore.attr(VP_STR("_vorl_run_failed")) = py::bool_(true);
    }
}

inline bool run_failed(py::handle semaphore) {
    return vp::truthy(py::getattr(semaphore, VP_STR("_vorl_run_failed"), py::bool_(false)));
}

// Whether a member's work may start inside its permit: not when the run has already failed, whose work is
// then closed unstarted.
inline void check_run_alive(py::handle semaphore, py::handle awaitable) {
    if (run_failed(semaphore)) {
        close_coroutines(py::make_tuple(awaitable));
        vp::raise(VP_IMPORT("asyncio", "CancelledError"), "Another member of the run failed.");
    }
}

// A member's work failing with `error` inside its permit marks the run failed, unless it was interrupted or
// cancelled.
inline void note_member_failure(py::handle semaphore, py::handle error) {
    if (!bubbles_up(error) && !is_cancellation(error)) {
        mark_run_failed(semaphore);
    }
}

// The work of one member inside its permit: closed unstarted when the run has already failed, and
// marking the run failed when it fails itself (an interrupt or a cancellation fails nothing).
inline vp::Coro permitted_work(py::object semaphore, py::object awaitable) {
    check_run_alive(semaphore, awaitable);
    try {
        co_return co_await awaitable;
    } catch (py::error_already_set &e) {
        note_member_failure(semaphore, e.value());
        throw;
    }
}

// Awaits `awaitable`, inside one permit of `semaphore` when it is set. The permit is held as `async with`
// holds it, so it goes back whenever the member ends: done, failed, interrupted or cancelled. One whose
// permit never comes (the run failed or was cancelled meanwhile) is closed unstarted. An asyncio.Semaphore
// (not a subclass) is taken and given back as its `async with` does it, without the manager's coroutines.
inline vp::Coro holding_permit(py::object semaphore, py::object awaitable) {
    if (!vp::truthy(semaphore)) {
        co_return co_await awaitable;
    }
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
        close_coroutines(py::make_tuple(awaitable));
        throw;
    }
    vp::Local outcome;
    try {
        check_run_alive(semaphore, awaitable);
        outcome = co_await awaitable;
    } catch (py::error_already_set &e) {
        vp::HandlingScope handling(e.value());
        note_member_failure(semaphore, e.value());
        vp::call_method(semaphore, VP_STR("release"));
        throw;
    }
    vp::call_method(semaphore, VP_STR("release"));
    co_return outcome;
}

// The first failure among finished `tasks`, in task order, one that does not bubble up before one that does
// (its exception is then retrieved); null when none failed.
inline py::object first_failure(py::handle tasks) {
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

// The `tasks` not finished yet, in order.
inline py::list unfinished(py::handle tasks) {
    py::list pending;
    for (py::handle task : tasks) {
        if (!vp::truthy(task.attr(VP_STR("done"))())) {
            pending.append(task);
        }
    }
    return pending;
}

// Cancels the unfinished `tasks` and waits until all have ended, retrieving every outcome.
inline vp::Coro cancel_and_wait(py::object tasks) {
    for (py::handle task : tasks) {
        task.attr("cancel")();
    }
    py::object ending = vp::gather(tasks, /*return_exceptions=*/true);
    co_await ending;
    co_return py::none();
}

// Appends a task for each of `awaitables` to `tasks`, in order. When one cannot become a task, the
// awaitables after it are closed unstarted and its error is returned; null when all became tasks.
inline py::object start_tasks(py::handle awaitables, py::list &tasks) {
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

// The results of finished `tasks`, in task order.
inline py::list task_results(py::handle tasks) {
    py::list results;
    for (py::handle task : tasks) {
        results.append(vp::call_method(task, VP_STR("result")));
    }
    return results;
}

// The results of `tasks`, all finished, in task order when every one succeeded; null when one failed or was
// cancelled.
inline py::object results_if_all_succeeded(py::handle tasks) {
    try {
        return task_results(tasks);
    } catch (py::error_already_set &) {
        return py::object();
    }
}

// Runs all of `awaitables` at once as tasks and returns their results in their order. The first
// failure cancels the other tasks and waits for them to end before it is raised; cancelling the
// gathering cancels them all the same way. An interrupt or another error that bubbles up stops no
// sibling, as in the graph library's own tasks: the others run on to their end, and a failure among them
// is raised before it. No task outlives the gathering and no outcome goes unread.
// The tasks are frame Locals: a run dropped while it waits here is collected with its tasks.
inline vp::Coro gather_all(py::object awaitables) {
    vp::LocalList tasks;
    vp::Local failure = start_tasks(awaitables, tasks);  // an awaitable that cannot become a task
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
