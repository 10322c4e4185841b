// The calls of nested pipelines in one run of a graph task, and the name each call keeps its checkpoints under
// in the parent run's saver. Calls are counted per name, per run of the task (one record per scratchpad the
// graph library makes for it), so a resumed task names its calls as its earlier run did: `<step>`, then
// `<step>|1` ... Each member of a gathering step (a squashed branch) counts its calls in a record of its own,
// named after the gathering step's call and the member's key (`<gathering>[<key>]/<step>`), so members never
// share a name, whichever of them runs first.
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/steps/gathering.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/langgraph_internals.hpp"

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
inline py::object new_calls_record(py::handle scratchpad, py::handle prefix) {
    return py::make_tuple(scratchpad, py::dict(), prefix);
}

// The scratchpad of the graph task `config` belongs to, or None outside one.
inline py::object task_scratchpad(py::handle config) {
    py::object configurable = run_configurable(config);
    return configurable.is_none() ? configurable : entry_or_none(configurable, VP_STR(vorl::langgraph::kScratchpadKey));
}

// The interrupt counter the graph library made for the run of the task of `scratchpad`, one per run; the members
// of a gathering see it wrapped in a counter that keeps their turns (asking_turn.hpp).
inline py::object own_interrupt_counter(py::handle scratchpad) {
    py::object counter = scratchpad.attr(VP_STR(vorl::langgraph::kInterruptCounterField));
    return vp::isinstance(counter, VP_IMPORT(kAskingTurnModule, "_TurnKeepingCounter"))
               ? counter.attr(VP_STR("_counter"))
               : counter;
}

// Whether `kept` (a record's or a gathering's scratchpad, or None) belongs to the run of the task of `scratchpad`:
// it is that scratchpad, or the one its gathering's members see.
inline bool same_task_run(py::handle kept, py::handle scratchpad) {
    return !kept.is_none() &&
           (kept.is(scratchpad) || own_interrupt_counter(kept).is(own_interrupt_counter(scratchpad)));
}

// The record of the current member's calls, made on its first call: its gathering's prefix and its key.
inline py::object member_calls(py::handle turn) {
    py::object gathering = turn_gathering(turn);
    py::dict records = member_records(gathering);
    py::object index = tuple_field(turn, kIndex);
    PyObject *kept = vp::dict_entry(records, index);
    if (kept) {
        return py::reinterpret_borrow<py::object>(kept);
    }
    py::object record =
        new_calls_record(gathering_scratchpad(gathering),
                         py::str(vp::str_text(gathering_scope(gathering)) + vp::str_text(turn_key(turn)) + "]/"));
    records[index] = record;
    return record;
}

// Forgets the calls of the member of `turn`, run again from its start: its nested runs keep the names of its
// first run.
inline void forget_member_calls(py::handle turn) {
    py::dict records = member_records(turn_gathering(turn));
    py::object index = tuple_field(turn, kIndex);
    if (vp::dict_entry(records, index)) {
        records.attr("pop")(index);
    }
}

// The record of the calls in this run of the task of `scratchpad`: the current member's when its gathering runs
// in that task run, else the current one when it belongs to that run, else a new one (no prefix) set for the
// rest of the task's context.
inline py::object calls_in_task(py::handle scratchpad) {
    py::object turn = current_turn();
    if (!turn.is_none() && same_task_run(gathering_scratchpad(turn_gathering(turn)), scratchpad)) {
        return member_calls(turn);
    }
    py::object record = vp::context_value(calls_in_task_var());
    if (!record.is_none() && same_task_run(record_scratchpad(record), scratchpad)) {
        return record;
    }
    py::object fresh = new_calls_record(scratchpad, py::str(""));
    PyObject *token = PyContextVar_Set(calls_in_task_var().ptr(), fresh.ptr());  // lives as long as the context
    if (!token) {
        throw py::error_already_set();
    }
    Py_DECREF(token);
    return fresh;
}

// The name of the next call of `name` in `record`: its prefix and the name, followed by "|k" for the k-th call
// (k > 0).
inline std::string counted_call(py::handle record, py::handle name) {
    py::dict counts = record_counts(record);
    const long calls = contains(counts, name) ? py::cast<long>(counts[name]) : 0;
    counts[name] = py::int_(calls + 1);
    return vp::str_text(record_prefix(record)) + vp::str_text(name) + (calls == 0 ? "" : "|" + std::to_string(calls));
}

}  // namespace vorl::steps
