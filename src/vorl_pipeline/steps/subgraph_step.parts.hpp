// Private to the module vorl_pipeline.steps.subgraph_step: what its parts (subgraph_step.<concern>.cpp) share.
// subgraph_step.cpp builds the SubgraphStep class and runs the nested pipeline; each part holds one concern of it.
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/steps/step_support.hpp"

#include <cstddef>

namespace vorl::steps::subgraph {
namespace py = pybind11;
using vp::Coro;

inline constexpr const char *kModule = "vorl_pipeline.steps.subgraph_step";

// ---- the members and classes each part adds ---------------------------------------------------------------

void add_execution_members(vp::ClassBuilder &step);  // subgraph_step.execution.cpp
void add_failed_step_members(vp::ClassBuilder &step,
                             const py::object &error_step_pattern);  // subgraph_step.failed_step.cpp
void add_diagram_members(vp::ClassBuilder &step);                    // subgraph_step.diagram.cpp
void add_task_scoped_saver(vp::Module module);                       // subgraph_step.task_scoped_saver.cpp
void add_scoped_listing(vp::Module module);                          // subgraph_step.scoped_listing.cpp

// ---- the nested pipeline ----------------------------------------------------------------------------------

inline py::list nested_steps_of(py::handle subgraph) { return subgraph.attr(VP_STR("steps")); }
inline py::list nested_steps(py::handle self) { return nested_steps_of(self.attr(VP_STR("subgraph"))); }

// The parent run's thread id from the run configuration, or None.
inline py::object parent_thread_id(py::handle config) {
    py::object configurable = run_configurable(config);
    return configurable.is_none() ? configurable : entry_or_none(configurable, VP_STR("thread_id"));
}

// A context variable set for the nested run and put back when it goes out of scope, however the scope ends; one
// that holds the value already is left alone. Made inside a coroutine body, its token is a frame local.
class NestedRunValue {
public:
    NestedRunValue(py::handle var, py::handle value) : var_(var) {
        if (vp::context_value(var).is(value)) {
            return;
        }
        PyObject *token = PyContextVar_Set(var.ptr(), value.ptr());
        if (!token) {
            throw py::error_already_set();
        }
        token_ = py::reinterpret_steal<py::object>(token);
    }
    NestedRunValue(const NestedRunValue &) = delete;
    NestedRunValue &operator=(const NestedRunValue &) = delete;
    ~NestedRunValue();  // subgraph_step.nesting.cpp

private:
    py::handle var_;  // a module global, alive as long as its module
    vp::Local token_;
};

// The name the calls of the step `self` keep their checkpoints under: its own, or a lasting one its maker gave it in
// place of a name made anew at every build (subgraph_step.nesting.cpp).
py::object checkpoint_name(py::handle self);

// The nesting variables a run of `subgraph` by `call` (the step, or the names a call goes by) sees while it is in
// scope: the saver lent to it, and the name it derives its thread (in a lent saver, its namespace) from
// (subgraph_step.nesting.cpp).
class NestedRunScope {
public:
    NestedRunScope(py::handle call, py::handle subgraph, py::handle config);

    // The saver lent to the run, or None when nothing is lent.
    py::object lent_saver() const { return lent_saver_; }
    bool lends() const { return !lent_saver_.is_none(); }

private:
    bool saverless_;
    vp::Local lent_saver_;
    NestedRunValue nesting_step_;
    NestedRunValue lending_;
};

// ---- the task-scoped saver (subgraph_step.task_scoped_saver.cpp) -----------------------------------------

// A checkpoint tuple of the parent's saver as the nested run of the saver `self` addresses it (None stays None).
py::object unscoped_tuple(py::handle self, py::handle tuple);

// ---- the nested run (subgraph_step.nested_run.cpp) --------------------------------------------------------

// Whether the nested pipeline may keep interrupts of its own: only one with steps and a saver, its own or one lent
// to its run (`lent`), does.
bool may_keep_interrupts(py::handle subgraph, bool lent);

// The saver the nested run keeps its checkpoints in: `lent_saver` when one is lent to it, else the one its graph
// runs on.
py::object nested_saver(py::handle subgraph, py::handle lent_saver);

// The nested pipeline's final state, resumed with the parent's answers while it stops at questions.
Coro run_nested(py::object subgraph, py::object input_data, py::object context_dict, py::object thread_id,
                py::object lent_saver, py::object config, py::object fresh_run);

// ---- the parent's answers (subgraph_step.answers.cpp) -----------------------------------------------------

size_t answers_recorded(py::handle snapshot);
void take_answers_again(size_t taken);
Coro run_recording_answers(py::object run, size_t taken);
py::object interrupts_of(py::handle result);
py::object parent_resume_map(py::handle config);
py::object parent_answer(py::handle pending, py::handle resume_map, size_t &taken);
py::object ask_parent(py::handle pending);
Coro parent_answer_to_nested_question(py::object interrupts);

// ---- what the nested run hands the parent (subgraph_step.state_updates.cpp) ------------------------------

py::object added_entries(py::handle final_state, py::handle start);
py::object mapped_additions(py::handle mapping, py::handle outputs, py::handle start);
py::list reduced_nested_keys(py::handle self, py::handle result);
Coro run_start_state(py::object subgraph, py::object thread_id, py::object input_data, py::object keys);

}  // namespace vorl::steps::subgraph
