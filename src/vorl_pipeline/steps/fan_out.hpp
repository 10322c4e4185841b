// What the steps that run work at once share: the concurrency bound, its permits, and gathering
// that leaves nothing running or unstarted behind a failure.
#pragma once

#include "native/bridge.hpp"

namespace vorl::steps {
namespace py = pybind11;

// `max_concurrency` as given when it is None or an int (not a bool) of at least 1; a coded error otherwise.
py::object checked_max_concurrency(py::handle value);

// A semaphore with `bound` permits for one run, or None when there is no bound. It carries whether a member
// of the run has failed (see permitted_work).
py::object run_semaphore(py::handle bound);

// Closes each coroutine of `awaitables` (closing one that ran or finished changes nothing).
void close_coroutines(py::handle awaitables);

// Whether `error` is one the graph library passes up through a node to its run (an interrupt, a command for
// the parent graph) rather than a failure.
bool bubbles_up(py::handle error);

// A member's failure ends its whole run, so a permit the failing member gives back starts no waiting one:
// a run's own semaphore is marked (one a caller passed in is left alone).
void mark_run_failed(py::handle semaphore);

bool run_failed(py::handle semaphore);

// Whether a member's work may start inside its permit: not when the run has already failed, whose work is
// then closed unstarted.
void check_run_alive(py::handle semaphore, py::handle awaitable);

// A member's work failing with `error` inside its permit marks the run failed, unless it was interrupted or
// cancelled.
void note_member_failure(py::handle semaphore, py::handle error);

// The work of one member inside its permit: closed unstarted when the run has already failed, and
// marking the run failed when it fails itself (an interrupt or a cancellation fails nothing).
vp::Coro permitted_work(py::object semaphore, py::object awaitable);

// Awaits `awaitable`, inside one permit of `semaphore` when it is set. The permit is held as `async with`
// holds it, so it goes back whenever the member ends: done, failed, interrupted or cancelled. One whose
// permit never comes (the run failed or was cancelled meanwhile) is closed unstarted. An asyncio.Semaphore
// (not a subclass) is taken and given back as its `async with` does it, without the manager's coroutines.
vp::Coro holding_permit(py::object semaphore, py::object awaitable);

// The first failure among finished `tasks`, in task order, one that does not bubble up before one that does
// (its exception is then retrieved); null when none failed.
py::object first_failure(py::handle tasks);

// The `tasks` not finished yet, in order.
py::list unfinished(py::handle tasks);

// Cancels the unfinished `tasks` and waits until all have ended, retrieving every outcome.
vp::Coro cancel_and_wait(py::object tasks);

// Appends a task for each of `awaitables` to `tasks`, in order. When one cannot become a task, the
// awaitables after it are closed unstarted and its error is returned; null when all became tasks.
py::object start_tasks(py::handle awaitables, py::list &tasks);

// The results of finished `tasks`, in task order.
py::list task_results(py::handle tasks);

// The results of `tasks`, all finished, in task order when every one succeeded; null when one failed or was
// cancelled.
py::object results_if_all_succeeded(py::handle tasks);

// Runs all of `awaitables` at once as tasks and returns their results in their order. The first
// failure cancels the other tasks and waits for them to end before it is raised; cancelling the
// gathering cancels them all the same way. An interrupt or another error that bubbles up stops no
// sibling, as in the graph library's own tasks: the others run on to their end, and a failure among them
// is raised before it. No task outlives the gathering and no outcome goes unread.
// The tasks are frame Locals: a run dropped while it waits here is collected with its tasks.
vp::Coro gather_all(py::object awaitables);

}  // namespace vorl::steps
