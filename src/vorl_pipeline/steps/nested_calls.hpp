// The calls of nested pipelines in one run of a graph task, and the name each call keeps its checkpoints under
// in the parent run's saver. Calls are counted per name, per run of the task (one record per scratchpad the
// graph library makes for it), so a resumed task names its calls as its earlier run did: `<step>`, then
// `<step>|1` ... Each member of a gathering step (a squashed branch) counts its calls in a record of its own,
// named after the gathering step's call and the member's key (`<gathering>[<key>]/<step>`), so members never
// share a name, whichever of them runs first.
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/steps/gathering.hpp"

#include <string>

namespace vorl::steps {
namespace py = pybind11;

// The context variable holding the record of the calls in the current task outside the members of its
// gatherings, None before the first: a record is a tuple (the task's scratchpad, the calls so far by name, the
// name prefix). A member's own record is kept by its gathering (gathering.hpp).
inline py::handle calls_in_task_var() { return VP_IMPORT(kAskingTurnModule, "_CALLS_IN_TASK"); }

inline py::object record_scratchpad(py::handle record) { return tuple_field(record, 0); }
inline py::dict record_counts(py::handle record) { return tuple_field(record, 1); }
inline py::object record_prefix(py::handle record) { return tuple_field(record, 2); }

// A record of no calls yet.
py::object new_calls_record(py::handle scratchpad, py::handle prefix);

// The scratchpad of the graph task `config` belongs to, or None outside one.
py::object task_scratchpad(py::handle config);

// The interrupt counter the graph library made for the run of the task of `scratchpad`, one per run; the members
// of a gathering see it wrapped in a counter that keeps their turns (asking_turn.hpp).
py::object own_interrupt_counter(py::handle scratchpad);

// Whether `kept` (a record's or a gathering's scratchpad, or None) belongs to the run of the task of `scratchpad`:
// it is that scratchpad, or the one its gathering's members see.
bool same_task_run(py::handle kept, py::handle scratchpad);

// The record of the current member's calls, made on its first call: its gathering's prefix and its key.
py::object member_calls(py::handle turn);

// Forgets the calls of the member of `turn`, run again from its start: its nested runs keep the names of its
// first run.
void forget_member_calls(py::handle turn);

// The record of the calls in this run of the task of `scratchpad`: the current member's when its gathering runs
// in that task run, else the current one when it belongs to that run, else a new one (no prefix) set for the
// rest of the task's context.
py::object calls_in_task(py::handle scratchpad);

// The name of the next call of `name` in `record`: its prefix and the name, followed by "|k" for the k-th call
// (k > 0).
std::string counted_call(py::handle record, py::handle name);

}  // namespace vorl::steps
