// The records of the nested pipelines called in a graph task (nested_calls.hpp).
#include "native/bridge.hpp"
#include "vorl_pipeline/steps/gathering.hpp"
#include "vorl_pipeline/steps/nested_calls.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/langgraph_internals.hpp"

#include <string>

namespace vorl::steps {
namespace py = pybind11;

// Counts the calls made under each name within one graph task, so that repeated calls get
// different keys. A record is a tuple of scratchpad, counts and prefix. `calls_in_task` finds the
// record of the running task, in the gathering when a member's turn is current and otherwise in a
// context variable, and `counted_call` counts a name in it. A record is reused only while it
// belongs to the same task run.
py::object new_calls_record(py::handle scratchpad, py::handle prefix) {
    return py::make_tuple(scratchpad, py::dict(), prefix);
}

py::object task_scratchpad(py::handle config) {
    py::object configurable = run_configurable(config);
    return configurable.is_none() ? configurable : entry_or_none(configurable, VP_STR(vorl::langgraph::kScratchpadKey));
}

// Unwraps the turn-keeping counter, so a scratchpad that carries the wrapper still matches the one
// whose counter it wraps.
py::object own_interrupt_counter(py::handle scratchpad) {
    py::object counter = scratchpad.attr(VP_STR(vorl::langgraph::kInterruptCounterField));
    return vp::isinstance(counter, VP_IMPORT(kAskingTurnModule, "_TurnKeepingCounter"))
               ? counter.attr(VP_STR("_counter"))
               : counter;
}

bool same_task_run(py::handle kept, py::handle scratchpad) {
    return !kept.is_none() &&
           (kept.is(scratchpad) || own_interrupt_counter(kept).is(own_interrupt_counter(scratchpad)));
}

// The record is made on first use and kept under the member's index; its prefix sets the member's
// keys apart by gathering scope and turn key.
py::object member_calls(py::handle turn) {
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

// After this the member's next record starts its counts from zero again.
void forget_member_calls(py::handle turn) {
    py::dict records = member_records(turn_gathering(turn));
    py::object index = tuple_field(turn, kIndex);
    if (vp::dict_entry(records, index)) {
        records.attr("pop")(index);
    }
}

py::object calls_in_task(py::handle scratchpad) {
    py::object turn = current_turn();
    if (!turn.is_none() && same_task_run(gathering_scratchpad(turn_gathering(turn)), scratchpad)) {
        return member_calls(turn);
    }
    py::object record = vp::context_value(calls_in_task_var());
    // A record left in the context by another task run fails this test and is replaced, so its
    // counts are not carried over.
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

// The first call keeps the bare name and later ones get a number: three calls of "a" give "a",
// "a|1" and "a|2", each after the record's prefix.
std::string counted_call(py::handle record, py::handle name) {
    py::dict counts = record_counts(record);
    const long calls = contains(counts, name) ? py::cast<long>(counts[name]) : 0;
    counts[name] = py::int_(calls + 1);
    return vp::str_text(record_prefix(record)) + vp::str_text(name) + (calls == 0 ? "" : "|" + std::to_string(calls));
}

}  // namespace vorl::steps
