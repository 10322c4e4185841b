// The calls of nested pipelines in one run of a graph task, and the name each call keeps its checkpoints under
// in the parent run's saver. Calls are counted per name, per run of the task (one record per scratchpad the
// graph library makes for it), so a resumed task names its calls as its earlier run did: `<step>`, then
// `<step>|1` ... Each member of a gathering step (a squashed branch) counts its calls in a record of its own,
// named after the gathering step's call and the member's key (`<gathering>[<key>]/<step>`), so members never
// share a name, whichever of them runs first.
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/langgraph_internals.hpp"

#include <string>

namespace vorl::steps {
namespace py = pybind11;

inline constexpr const char *kCallsInTaskModule = "vorl_pipeline.steps._asking_turn";

// The context variable holding the current record (`_CallsInTask`): the task's scratchpad, the calls so far by
// name, the name prefix.
inline py::handle calls_in_task_var() { return VP_IMPORT(kCallsInTaskModule, "_CALLS_IN_TASK"); }

inline py::object record_scratchpad(py::handle record) { return record.attr(VP_STR("scratchpad")); }
inline py::dict record_counts(py::handle record) { return record.attr(VP_STR("counts")); }
inline py::object record_prefix(py::handle record) { return record.attr(VP_STR("prefix")); }

// A record of no calls yet.
inline py::object new_calls_record(py::handle scratchpad, py::handle prefix) {
    return VP_IMPORT(kCallsInTaskModule, "_CallsInTask")(scratchpad, py::dict(), prefix);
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
    return vp::isinstance(counter, VP_IMPORT(kCallsInTaskModule, "_TurnKeepingCounter"))
               ? counter.attr(VP_STR("_counter"))
               : counter;
}

// The record of the calls in this run of the task of `scratchpad`: the current one when it belongs to that run
// (made for its scratchpad, or for the one its gathering's members see), else a new one (no prefix) set for the
// rest of the task's context.
inline py::object calls_in_task(py::handle scratchpad) {
    py::object record = vp::context_value(calls_in_task_var());
    if (!record.is_none() && (record_scratchpad(record).is(scratchpad) ||
                              own_interrupt_counter(record_scratchpad(record)).is(own_interrupt_counter(scratchpad)))) {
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

// The record of a member run again from its start: the same name prefix, no calls counted yet, so its nested
// runs keep the names of its first run; None outside a graph task.
inline py::object restarted_member(py::handle record) {
    if (record.is_none()) {
        return py::none();
    }
    return new_calls_record(record_scratchpad(record), record_prefix(record));
}

// The records of the members of one run of the gathering step `name` in the task `config` belongs to, by member
// key; None outside a graph task.
class GatheredCalls {
public:
    GatheredCalls(py::handle config, py::handle name) : scratchpad_(task_scratchpad(config)) {
        if (!scratchpad_.is_none()) {
            scope_ = counted_call(calls_in_task(scratchpad_), name) + "[";
        }
    }

    py::object member(py::handle key) const {
        if (scratchpad_.is_none()) {
            return py::none();
        }
        return new_calls_record(scratchpad_, py::str(scope_ + vp::str_text(key) + "]/"));
    }

private:
    py::object scratchpad_;
    std::string scope_;
};

}  // namespace vorl::steps
