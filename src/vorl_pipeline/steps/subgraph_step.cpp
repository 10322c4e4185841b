// SubgraphStep: runs another pipeline as one step and maps chosen keys of its final state back.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/asking_turn.hpp"
#include "vorl_pipeline/steps/earlier_task_run.hpp"
#include "vorl_pipeline/steps/nested_calls.hpp"
#include "vorl_pipeline/steps/step_failure.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/mermaid.hpp"
#include "vorl_pipeline/utils/vectorcall.hpp"

#include <string>
#include <vector>

namespace {
namespace py = pybind11;
using vp::Coro;

// The text shape of a step's error context: "Error in <Type> '<name>'" (also with a colon after the
// type, or double quotes).
constexpr const char *kErrorStepPattern = R"((?:Error in \w+:? [\"']([^'\"]+)[\"']|Error in \w+ '([^']+)'))";

const py::object &composite_step() { return VP_IMPORT("vorl_pipeline.steps.composite_step", "BaseCompositeStep"); }
const py::object &inputs_mixin() { return VP_IMPORT("vorl_pipeline.utils.has_inputs_mixin", "HasInputsMixin"); }

py::list nested_steps_of(py::handle subgraph) { return subgraph.attr(VP_STR("steps")); }
py::list nested_steps(py::handle self) { return nested_steps_of(self.attr(VP_STR("subgraph"))); }

// A nested pipeline, and an output map from parent state keys to keys of its final state (or None).
void check_subgraph_arguments(py::handle subgraph, py::handle output_state_map) {
    namespace arguments = vorl::arguments;
    // What the step runs it through: a Pipeline's, or a stand-in's that offers the same.
    arguments::check_has_method("subgraph", subgraph, "_invoke_as_subgraph", "a Pipeline");
    if (output_state_map.is_none()) {
        return;
    }
    if (!PyDict_Check(output_state_map.ptr())) {
        arguments::refuse(vorl::errors::type_error(), "output_state_map", "a dict of state keys or None",
                          output_state_map);
    }
    for (auto [parent_key, nested_key] : py::reinterpret_borrow<py::dict>(output_state_map)) {
        arguments::check_string_item("output_state_map keys and values", parent_key);
        arguments::check_string_item("output_state_map keys and values", nested_key);
    }
}

void init(vp::Args &a) {
    py::object self = a["self"];
    check_subgraph_arguments(a["subgraph"], a["output_state_map"]);
    composite_step().attr("__init__")(self, py::arg("name") = a["name"], py::arg("retry_config") = a["retry_config"],
                                      py::arg("error_handler") = a["error_handler"], py::arg("cache") = a["cache"]);
    inputs_mixin().attr("__init__")(self, py::arg("input_map") = a["input_map"]);
    self.attr(VP_STR("subgraph")) = a["subgraph"];
    self.attr(VP_STR("output_state_map")) = a["output_state_map"];
}

py::object output_state_keys(py::handle self) {
    py::object mapping = self.attr(VP_STR("output_state_map"));
    return vp::truthy(mapping) ? py::set(mapping) : py::set();
}

using vorl::steps::entry_or_none;

// The parent run's thread id from the run configuration, or None.
py::object parent_thread_id(py::handle config) {
    py::object configurable = vorl::steps::run_configurable(config);
    return configurable.is_none() ? configurable : entry_or_none(configurable, VP_STR("thread_id"));
}

// ---- interrupts inside the nested pipeline ------------------------------------------------------
//
// A nested pipeline that runs through its own graph keeps its interrupts in its own checkpoints. One
// question reaches the parent through the graph library's interrupt() in this step's node: the parent
// suspends with the nested question, and its resume answer resumes the nested thread. The parent's answers
// to this node are numbered by interrupt() calls; the newest one is the answer to the question pending
// now, and once the nested run has ended the step takes again as many as its runs took (see below).
// Several questions at once (nested tasks that stopped in one step) suspend the parent with all of them, each
// under the id the nested run gave it; the parent's resume answers them by a map of those ids, which the
// nested run is resumed with. Nested runs in the branches of a squashed parallel step share that node's
// answers, so they ask in branch order (asking_turn.hpp).

// Whether the nested pipeline may keep interrupts of its own: only one with steps and a saver, its own or one lent
// to its run (`lent`), does.
bool may_keep_interrupts(py::handle subgraph, bool lent) {
    return (lent || !py::getattr(subgraph, VP_STR("checkpointer"), py::none()).is_none()) &&
           py::len(nested_steps_of(subgraph)) > 0;
}

// The latest snapshot of the nested pipeline's own thread.
Coro nested_snapshot(py::object subgraph, py::object thread_id) {
    py::object reading = subgraph.attr(VP_STR("get_state"))(subgraph.attr(VP_STR("_subgraph_thread_id"))(thread_id));
    co_return co_await reading;
}

// The interrupts pending in `snapshot`.
py::tuple pending_interrupts(py::handle snapshot) { return py::tuple(snapshot.attr(VP_STR("interrupts"))); }

// Whether `snapshot` holds a checkpoint of an earlier nested run.
bool holds_a_run(py::handle snapshot) { return !snapshot.attr(VP_STR("created_at")).is_none(); }

// The saver the nested run keeps its checkpoints in: `lent_saver` when one is lent to it, else the one its graph
// runs on (a data store its `checkpointer` property gives is wrapped there).
py::object nested_saver(py::handle subgraph, py::handle lent_saver) {
    return !lent_saver.is_none() ? py::reinterpret_borrow<py::object>(lent_saver)
                                 : subgraph.attr(VP_STR("_ensure_app_compiled"))().attr(VP_STR("checkpointer"));
}

// The writes the tasks of the nested run in `snapshot` saved beside its latest checkpoint, in `saver`, the one the
// nested run keeps its checkpoints in.
Coro saved_writes(py::object saver, py::object snapshot) {
    py::object reading = saver.attr("aget_tuple")(snapshot.attr(VP_STR("config")));
    py::object saved = co_await reading;
    co_return saved.is_none() ? py::object(py::tuple()) : py::object(saved.attr(VP_STR("pending_writes")));
}

// The questions the first task that `snapshot` does not list waits at, or none. The nested pipeline's fallback
// runs in such a task, one the graph schedules for the failed node, and only the saved `writes` show its question.
py::tuple fallback_questions(py::handle writes, py::handle snapshot) {
    if (!vp::truthy(writes)) {
        return py::tuple();
    }
    py::set listed;
    for (py::handle task : snapshot.attr(VP_STR("tasks"))) {
        listed.add(task.attr(VP_STR("id")));
    }
    py::dict statuses = VP_IMPORT("langgraph.pregel._task_status", "read_task_statuses")(writes);
    for (auto [task_id, status] : statuses) {
        py::tuple waiting(status.attr(VP_STR("pending_interrupts")));
        if (!listed.contains(task_id) && !waiting.empty()) {
            return waiting;
        }
    }
    return py::tuple();
}

// Whether a failure in the saved `writes` stands: one of a task the graph handed to no error handler (the
// fallback's own failure, or one it passed on, included). A continue of the run runs that task again.
bool failure_stands(py::handle writes) {
    py::set handed_on;
    for (py::handle write : writes) {
        if (VP_STR("__error_source_node__").equal(write[py::int_(1)])) {
            handed_on.add(write[py::int_(0)]);
        }
    }
    py::dict statuses = VP_IMPORT("langgraph.pregel._task_status", "read_task_statuses")(writes);
    for (auto [task_id, status] : statuses) {
        if (!status.attr(VP_STR("error")).is_none() && !handed_on.contains(task_id)) {
            return true;
        }
    }
    return false;
}

// Whether the parent task of `config` was cut off in an earlier run: its failure or its question is saved.
Coro parent_task_cut_off(py::object saver, py::object config) {
    Coro reading = vorl::steps::earlier_task_writes(saver, config, 1);
    py::object writes = co_await std::move(reading);
    for (py::handle write : writes) {
        py::object channel = write[py::int_(0)];
        if (VP_STR("__error__").equal(channel) || VP_STR("__interrupt__").equal(channel)) {
            co_return py::bool_(true);
        }
    }
    co_return py::bool_(false);
}

// Whether the nested thread's latest checkpoint (`snapshot`'s) is newer than the one the superstep of the parent
// task of `config` started from (checkpoint ids grow with time).
bool went_on_after_superstep_start(py::handle snapshot, py::handle config) {
    py::object started = vorl::steps::task_superstep_config(config, 1)[VP_STR("configurable")][VP_STR("checkpoint_id")];
    py::object latest = snapshot.attr(VP_STR("config"))[VP_STR("configurable")][VP_STR("checkpoint_id")];
    return PyUnicode_Check(started.ptr()) && PyUnicode_Check(latest.ptr()) &&
           PyUnicode_Compare(latest.ptr(), started.ptr()) > 0;
}

// Whether the run the nested thread holds (`snapshot`) is one this call of the parent task began in an earlier
// run of the task, which this run goes on with. A saver lent for this call holds no other. A thread of the nested
// pipeline's own saver outlives the task: its run is the task's when the thread went on after the checkpoint the
// task's superstep started from (no other task runs this step in that superstep) and the task was cut off then.
Coro began_in_earlier_task_run(py::object snapshot, py::object config, bool lent) {
    if (!holds_a_run(snapshot) || lent) {
        co_return py::bool_(holds_a_run(snapshot));
    }
    vp::Local saver = vorl::steps::run_saver(config);
    if (saver.is_none()) {
        co_return py::bool_(false);
    }
    if (!went_on_after_superstep_start(snapshot, config)) {
        co_return py::bool_(false);
    }
    Coro telling = parent_task_cut_off(saver, config);
    co_return co_await std::move(telling);
}

// A context variable set for the nested run and put back after it; one that holds the value already is left
// alone. Made inside a coroutine body, its token is a frame local.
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

    void restore() {
        if (token_) {
            vp::reset_context_var(var_, token_);
            token_ = py::object();
        }
    }

private:
    py::handle var_;  // a module global, alive as long as its module
    vp::Local token_;
};

// ---- the answers a nested thread took in its parent task ----------------------------------------
//
// The graph library numbers a task's answers by the order of the interrupt() calls in each run of the task. While
// the nested run waits at a question, this call takes every answer the task holds from its turn on (the newest
// answers the question; no member after it asks before it ends). What asks after it in the same task once it has
// ended (a squashed branch after it, the rest of a try-catch body) gets the answers after those. So each run of the
// nested thread that took answers records in its checkpoints how many it took, and in later runs of the parent task
// the call whose nested run ended takes that many again, in its turn.

// The checkpoint metadata key of that record (the graph library copies a run's metadata into its checkpoints, but
// no key beginning with "__"). Its value: "<answers taken>@<namespace of the parent task>".
py::handle answers_taken_key() { return VP_STR("vorl_pipeline_internal_parent_answers_taken"); }

// The parent task whose interrupt() calls number the answers: the namespace of the run configuration in effect,
// which interrupt() reads too; None outside a graph task.
py::object answering_task() {
    py::object configurable = vorl::steps::run_configurable(vp::context_value(vorl::steps::run_config_var()));
    return configurable.is_none() ? configurable : entry_or_none(configurable, VP_STR("checkpoint_ns"));
}

// The answers the nested thread took in the parent task, as its latest checkpoint (`snapshot`'s) records them; 0
// when it records none for this task (a record of an enclosing nested run's task included).
size_t answers_recorded(py::handle snapshot) {
    py::object metadata = snapshot.attr(VP_STR("metadata"));
    py::object task = answering_task();
    py::object record = metadata.is_none() ? metadata : entry_or_none(metadata, answers_taken_key());
    if (!PyUnicode_Check(record.ptr()) || !PyUnicode_Check(task.ptr())) {
        return 0;
    }
    py::tuple parts = record.attr("partition")("@");
    py::object count = parts[py::int_(0)], recorded_task = parts[py::int_(2)];
    if (!recorded_task.equal(task) || !vp::truthy(count.attr("isdigit")())) {
        return 0;
    }
    return py::cast<size_t>(py::int_(count));
}

// The run configuration in effect with the record of `taken` answers in its metadata, which the nested graph merges
// into its own.
py::object config_recording_answers(size_t taken) {
    py::object config = vp::context_value(vorl::steps::run_config_var());
    py::object metadata = entry_or_none(config, VP_STR("metadata"));
    py::dict recording = metadata.is_none() ? py::dict() : py::dict(VP_IMPORT("builtins", "dict")(metadata));
    recording[answers_taken_key()] = py::str(std::to_string(taken) + "@") + py::str(answering_task());
    py::dict recorded = VP_IMPORT("builtins", "dict")(config);
    recorded[VP_STR("metadata")] = recording;
    return recorded;
}

// Awaits `run`, a run of the nested thread not started yet, with the record of the `taken` answers the thread took
// in this parent task in the checkpoints it saves; nothing is recorded while it took none.
Coro run_recording_answers(py::object run, size_t taken) {
    if (taken == 0) {
        co_return co_await run;
    }
    NestedRunValue recording(vorl::steps::run_config_var(), config_recording_answers(taken));
    vp::Local result;
    try {
        result = co_await run;
    } catch (py::error_already_set &) {
        recording.restore();
        throw;
    }
    recording.restore();
    co_return result;
}

// The parent task's next answer, which interrupt(`question`) hands back; null when the task holds none.
py::object next_parent_answer(py::handle question) {
    try {
        return VP_IMPORT("langgraph.types", "interrupt")(question);
    } catch (py::error_already_set &e) {
        if (e.matches(VP_IMPORT("langgraph.errors", "GraphInterrupt"))) {
            return py::object();  // absorbed: the caller decides whether the parent suspends at the question
        }
        throw;
    }
}

// The newest answer the parent task holds for `question` from this call's turn on, null when it holds none; the
// answers it passes over count into `taken`.
py::object newest_parent_answer(py::handle question, size_t &taken) {
    py::object newest;
    for (py::object answer = next_parent_answer(question); answer; answer = next_parent_answer(question)) {
        newest = std::move(answer);
        ++taken;
    }
    return newest;
}

// Takes again, in order, the `taken` answers the nested thread took in earlier runs of the parent task.
void take_answers_again(size_t taken) {
    for (size_t answer = 0; answer < taken; ++answer) {
        if (!next_parent_answer(py::none())) {
            return;  // the task holds no more
        }
    }
}

// The interrupts a nested run stopped at, taken out of its result (None when it did not stop).
py::object interrupts_of(py::handle result) {
    if (!PyDict_Check(result.ptr())) {
        return py::none();
    }
    if (!PyDict_CheckExact(result.ptr())) {
        return result.attr(VP_STR("pop"))(VP_STR("__interrupt__"), py::none());
    }
    PyObject *interrupts = nullptr;
    if (PyDict_Pop(result.ptr(), VP_STR("__interrupt__").ptr(), &interrupts) < 0) {
        throw py::error_already_set();
    }
    return interrupts ? py::reinterpret_steal<py::object>(interrupts) : py::object(py::none());
}

// The parent run's resume map (the answers by interrupt id a resume of several questions carries), or None.
py::object parent_resume_map(py::handle config) {
    py::object configurable = vorl::steps::run_configurable(config);
    return configurable.is_none() ? configurable : entry_or_none(configurable, VP_STR("__pregel_resume_map"));
}

// The answers `resume_map` holds for `questions`, by their ids; empty when it holds none of them.
py::dict answers_by_id(py::handle resume_map, py::handle questions) {
    py::dict answers;
    if (!PyDict_Check(resume_map.ptr())) {
        return answers;
    }
    for (py::handle question : questions) {
        py::object id = question.attr(VP_STR("id"));
        if (PyObject *answer = vp::dict_entry(resume_map, id)) {
            answers[id] = py::handle(answer);
        }
    }
    return answers;
}

// The parent's answer to the nested questions `pending`: to one, the newest answer of the task (the answers taken
// count into `taken`); to several, a map of those its resume holds by their ids. Null when it holds none.
py::object parent_answer(py::handle pending, py::handle resume_map, size_t &taken) {
    if (py::len(pending) == 1) {
        return newest_parent_answer(pending[py::int_(0)].attr(VP_STR("value")), taken);
    }
    py::dict answers = answers_by_id(resume_map, pending);
    return vp::truthy(answers) ? py::object(answers) : py::object();
}

// Asks the parent the nested questions `pending`, which suspends the parent run: one through interrupt(), whose
// answer comes back when the run is resumed; several at once, each under its own id.
py::object ask_parent(py::handle pending) {
    if (py::len(pending) > 1) {
        py::tuple questions(py::reinterpret_borrow<py::object>(pending));
        vp::raise_instance(VP_IMPORT("langgraph.errors", "GraphInterrupt")(questions));
    }
    return VP_IMPORT("langgraph.types", "interrupt")(pending[py::int_(0)].attr(VP_STR("value")));
}

// The parent's answer to the questions `interrupts` (what a nested run stopped at), asked in this run's turn.
Coro parent_answer_to_nested_question(py::object interrupts) {
    Coro turn = vorl::steps::wait_for_turn_to_ask();
    co_await std::move(turn);
    co_return ask_parent(interrupts);
}

// Resumes the nested thread with the parent's `answer`; the thread took `taken` answers in this parent task then.
Coro resume_nested(py::object subgraph, py::object thread_id, py::object answer, py::object context, size_t taken) {
    Coro resuming = run_recording_answers(
        subgraph.attr(VP_STR("resume"))(subgraph.attr(VP_STR("_subgraph_thread_id"))(thread_id), answer,
                                        py::arg("context") = context),
        taken);
    co_return co_await std::move(resuming);
}

// What the nested pipeline gets: the whole state, or the inputs its input map resolves (those found).
py::object nested_input(py::handle self, py::handle state, py::handle context_dict) {
    py::object state_dict = vorl::steps::state_view(state);
    if (!vp::truthy(self.attr(VP_STR("input_map")))) {
        return state_dict;
    }
    return self.attr(VP_STR("_prepare_inputs_from_dicts"))(state_dict, context_dict, py::arg("safe") = true);
}

// A run of the nested pipeline of its own: its run as a nested pipeline, or, for a run a caller starts
// (`fresh_run`), `fresh_run(input_data, thread_id=...)` on the nested thread.
py::object start_own_run(py::handle subgraph, py::handle fresh_run, py::handle input_data, py::handle context_dict,
                         py::handle thread_id) {
    if (!fresh_run.is_none()) {
        return fresh_run(input_data, py::arg("thread_id") = subgraph.attr(VP_STR("_subgraph_thread_id"))(thread_id));
    }
    return vorl::calls::method_with_keywords(subgraph, VP_STR("_invoke_as_subgraph"),
                                             VP_CACHED(py::make_tuple(VP_STR("context"), VP_STR("thread_id"))),
                                             input_data, context_dict, thread_id);
}

// The nested pipeline's final state: the pending questions it answers (several by the parent's resume map),
// else a run of its own, resumed with the parent's answers while it stops at questions. When the thread holds a
// run this call of the parent task began in an earlier run of it (always so in a saver lent for this call,
// `lent_saver`, None for a saver of its own): questions there the parent has not answered yet are asked again, a
// run that ended hands back its final state without running again, and one that a failure or a cancellation cut
// off goes on from where it stopped.
Coro run_nested(py::object subgraph, py::object input_data, py::object context_dict, py::object thread_id,
                py::object lent_saver, py::object config, py::object fresh_run) {
    const bool lent = !lent_saver.is_none();
    vp::Local result;
    size_t taken = 0;  // the answers of the parent task this call took in this run of the task
    if (may_keep_interrupts(subgraph, lent)) {
        Coro reading = nested_snapshot(subgraph, thread_id);
        vp::Local snapshot = co_await std::move(reading);
        Coro telling = began_in_earlier_task_run(snapshot, config, lent);
        const bool earlier_run = vp::truthy(co_await std::move(telling));
        vp::Local pending = pending_interrupts(snapshot), writes;
        if (py::len(pending) == 0 && earlier_run) {
            Coro saving = saved_writes(nested_saver(subgraph, lent_saver), snapshot);
            writes = co_await std::move(saving);
            pending = fallback_questions(writes, snapshot);
        }
        if (py::len(pending) > 0) {
            Coro turn = vorl::steps::wait_for_turn_to_ask();
            co_await std::move(turn);
            vp::Local answer = parent_answer(pending, parent_resume_map(config), taken);
            if (answer) {
                Coro resuming = resume_nested(subgraph, thread_id, answer, context_dict, taken);
                result = co_await std::move(resuming);
            } else if (earlier_run) {
                if (!writes) {
                    Coro saving = saved_writes(nested_saver(subgraph, lent_saver), snapshot);
                    writes = co_await std::move(saving);
                }
                if (failure_stands(writes)) {
                    input_data = py::none();  // a failure beside the questions: the run goes on, running it again
                } else {
                    ask_parent(pending);  // suspends the parent
                }
            }
        } else if (earlier_run) {
            taken = answers_recorded(snapshot);
            if (taken > 0) {
                Coro turn = vorl::steps::wait_for_turn_to_ask();
                co_await std::move(turn);
                take_answers_again(taken);
            }
            if (vp::truthy(snapshot.attr(VP_STR("next")))) {
                input_data = py::none();  // cut off: it goes on from its last checkpoint, as a retried subgraph does
            } else {
                result = snapshot.attr(VP_STR("values"));  // it ended
            }
        }
    }
    if (!result) {  // no pending question, or one the parent has not answered: a run of its own
        vp::Local run = start_own_run(subgraph, fresh_run, input_data, context_dict, thread_id);
        if (taken == 0) {
            result = co_await run;
        } else {  // one going on after answers it took records them too
            Coro running = run_recording_answers(run, taken);
            result = co_await std::move(running);
        }
    }
    // while the run stopped at a question: the parent's answer resumes it (the graph library hands no None answer)
    for (vp::Local interrupts = interrupts_of(result); vp::truthy(interrupts); interrupts = interrupts_of(result)) {
        Coro asking = parent_answer_to_nested_question(interrupts);
        vp::Local answer = co_await std::move(asking);
        if (answer.is_none()) {
            break;
        }
        Coro resuming = resume_nested(subgraph, thread_id, answer, context_dict, ++taken);
        result = co_await std::move(resuming);
    }
    co_return result;
}

// Whether `value` is `given`, or equal to it; a comparison that fails counts as a change.
bool unchanged(py::handle value, py::handle given) {
    if (value.is(given)) {
        return true;
    }
    try {
        return py::reinterpret_borrow<py::object>(value).equal(given);
    } catch (py::error_already_set &e) {
        vp::catch_exception(e);
        return false;
    }
}

// The items of the list `value` after those of the list `given` it starts with; null when it does not
// start with them.
py::object items_after(py::handle value, py::handle given) {
    if (!PyList_Check(value.ptr()) || !PyList_Check(given.ptr()) ||
        PyList_GET_SIZE(value.ptr()) < PyList_GET_SIZE(given.ptr())) {
        return py::object();
    }
    const Py_ssize_t count = PyList_GET_SIZE(given.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!unchanged(PyList_GET_ITEM(value.ptr(), i), PyList_GET_ITEM(given.ptr(), i))) {
            return py::object();
        }
    }
    return py::reinterpret_steal<py::object>(PyList_GetSlice(value.ptr(), count, PyList_GET_SIZE(value.ptr())));
}

// The reducers of the parent's state channels, by key (None outside a graph that folds through them).
py::object parent_reducers() {
    return vp::context_value(VP_IMPORT("vorl_pipeline.utils.step_execution", "_state_reducers_var"));
}

bool has_reducer(py::handle reducers, py::handle key) {
    return PyDict_Check(reducers.ptr()) && vorl::steps::contains(reducers, key);
}

// What a key the parent folds through a reducer gets from the nested run's final `value`: the items appended
// after those the run started from (`start`, null when it started without the key), so the parent's reducer
// does not add those a second time; a value that does not start with them is handed back whole. Null when the
// run appended nothing.
py::object reducer_update(py::handle value, PyObject *start) {
    if (!start) {
        return py::reinterpret_borrow<py::object>(value);
    }
    if (unchanged(value, start)) {
        return py::object();
    }
    py::object appended = items_after(value, start);
    if (!appended) {
        return py::reinterpret_borrow<py::object>(value);  // the run did not start from these items
    }
    return PyList_GET_SIZE(appended.ptr()) > 0 ? appended : py::object();
}

// What the nested run wrote over the state it started from (`start`): the keys it changed or added, a key
// with a reducer in the parent only with the items it appended.
py::object added_entries(py::handle final_state, py::handle start) {
    if (!PyDict_Check(final_state.ptr()) || !PyDict_Check(start.ptr())) {
        return py::reinterpret_borrow<py::object>(final_state);
    }
    py::object reducers = parent_reducers();
    py::dict added;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(final_state)) {
        PyObject *before = vp::dict_entry(start, key);
        if (has_reducer(reducers, key)) {
            py::object update = reducer_update(value, before);
            if (update) {
                added[key] = update;
            }
        } else if (!before || !unchanged(value, before)) {
            added[key] = value;
        }
    }
    return added;
}

// The output map's entries of the nested run's final state (`outputs`, by parent key): a parent key with a
// reducer gets only the items the run appended to the nested key it maps from.
py::object mapped_additions(py::handle mapping, py::handle outputs, py::handle start) {
    py::object reducers = parent_reducers();
    if (!PyDict_Check(outputs.ptr()) || !PyDict_Check(start.ptr()) || !PyDict_Check(reducers.ptr())) {
        return py::reinterpret_borrow<py::object>(outputs);
    }
    py::dict added;
    for (auto [parent_key, nested_key] : py::reinterpret_borrow<py::dict>(mapping)) {
        PyObject *value = vp::dict_entry(outputs, parent_key);
        if (!value) {
            continue;
        }
        if (!has_reducer(reducers, parent_key)) {
            added[parent_key] = py::handle(value);
        } else if (py::object update = reducer_update(value, vp::dict_entry(start, nested_key))) {
            added[parent_key] = update;
        }
    }
    return added;
}

// The nested keys of `result` whose appended items the parent takes: those the parent folds through a reducer,
// or with an output map, those mapped onto such keys.
py::list reduced_nested_keys(py::handle self, py::handle result) {
    py::list keys;
    py::object reducers = parent_reducers();
    if (!PyDict_Check(result.ptr()) || !PyDict_Check(reducers.ptr())) {
        return keys;
    }
    py::object mapping = self.attr(VP_STR("output_state_map"));
    if (!vp::truthy(mapping)) {
        for (auto [key, value] : py::reinterpret_borrow<py::dict>(result)) {
            if (has_reducer(reducers, key)) {
                keys.append(key);
            }
        }
        return keys;
    }
    for (auto [parent_key, nested_key] : py::reinterpret_borrow<py::dict>(mapping)) {
        if (has_reducer(reducers, parent_key) && vorl::steps::contains(result, nested_key)) {
            keys.append(nested_key);
        }
    }
    return keys;
}

// The checkpoints of the nested run's root namespace in its own saver, newest first.
py::object own_thread_listing(py::handle subgraph, py::handle thread_id) {
    py::dict configurable;
    configurable[VP_STR("thread_id")] = subgraph.attr(VP_STR("_subgraph_thread_id"))(thread_id);
    configurable[VP_STR("checkpoint_ns")] = py::str("");
    py::dict config;
    config[VP_STR("configurable")] = configurable;
    return nested_saver(subgraph, py::none()).attr(VP_STR("alist"))(config);
}

// A nested thread of the nested pipeline's own saver keeps its state across runs, and the run folds the given
// input into it. The values the run started from are those of the checkpoint after its latest input one (the
// graph's own fold of the input); an empty dict when the thread holds none.
Coro folded_start_values(py::object subgraph, py::object thread_id) {
    vp::Local listing = own_thread_listing(subgraph, thread_id);
    vp::Local advancing, listed, newer;
    vp::Local values = py::dict();
    for (;;) {
        advancing = listing.attr("__anext__")();
        try {
            listed = co_await advancing;
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_StopAsyncIteration)) {
                co_return values;
            }
            throw;
        }
        if (VP_STR("input").equal(listed.attr(VP_STR("metadata")).attr("get")(VP_STR("source")))) {
            break;
        }
        newer = listed;
    }
    if (newer) {
        values = newer.attr(VP_STR("checkpoint"))[VP_STR("channel_values")];
    }
    vp::Local closing = py::getattr(listing, "aclose", py::none());  // a saver's listing may hold its lock
    if (!closing.is_none()) {
        closing = closing();
        co_await closing;
    }
    co_return values;
}

// The state the nested run started from, for the keys in `keys`: the given input, with those keys folded into
// the nested thread's earlier state when the run kept it in a saver of its own.
Coro run_start_state(py::object subgraph, py::object thread_id, py::object input_data, py::object keys) {
    if (!PyDict_Check(input_data.ptr()) || thread_id.is_none() || !vp::truthy(keys)) {
        co_return input_data;
    }
    Coro reading = folded_start_values(subgraph, thread_id);
    vp::Local values = co_await std::move(reading);
    py::dict start(py::reinterpret_borrow<py::dict>(input_data).attr("copy")());
    for (py::handle key : keys) {
        if (PyObject *value = vp::dict_entry(values, key)) {
            start[key] = py::handle(value);
        }
    }
    co_return start;
}

// ---- checkpoints kept in the parent run's saver ---------------------------------------------------
//
// A nested pipeline that asks questions but has no saver of its own keeps its checkpoints in the parent
// run's saver, under the parent's thread and a namespace of the parent task (the task's namespace followed by
// this step's name), as the graph library keeps a subgraph's: a new run of the parent node starts a fresh
// nested run, a resume of the task finds its own, and deleting the parent thread deletes them. The nested
// graph runs as a graph of its own, which always writes to the thread's root namespace, so the saver it is
// handed maps its namespaces into the task's (the root one to the task's own, any other below it) and what it
// hands back the other way: the nested graph sees the configs a saver of its own would give it.

// `config` with its namespace mapped by `map` (the root namespace when it names none).
template <typename Map>
py::object with_namespace(py::handle config, Map map) {
    if (!PyDict_Check(config.ptr())) {
        return py::reinterpret_borrow<py::object>(config);
    }
    py::dict mapped(py::reinterpret_borrow<py::dict>(config).attr("copy")());
    py::object configurable = mapped.attr("get")(VP_STR("configurable"));
    py::dict addressed = PyDict_Check(configurable.ptr()) ? py::dict(configurable.attr("copy")()) : py::dict();
    py::object ns = addressed.attr("get")(VP_STR("checkpoint_ns"));
    addressed[VP_STR("checkpoint_ns")] = py::str(map(PyUnicode_Check(ns.ptr()) ? py::str(ns).cast<std::string>() : ""));
    mapped[VP_STR("configurable")] = addressed;
    return mapped;
}

std::string task_namespace(py::handle self) { return py::str(self.attr(VP_STR("checkpoint_ns"))).cast<std::string>(); }

// What the nested run addresses, in the parent's saver.
py::object scoped_config(py::handle self, py::handle config) {
    std::string scope = task_namespace(self);
    return with_namespace(config, [&](const std::string &ns) { return ns.empty() ? scope : scope + "|" + ns; });
}

py::object scoped_or_none(py::handle self, py::handle config) {
    return config.is_none() ? py::object(py::none()) : scoped_config(self, config);
}

// What the parent's saver hands back, as the nested run addresses it.
py::object unscoped_config(py::handle self, py::handle config) {
    if (config.is_none()) {
        return py::none();
    }
    std::string scope = task_namespace(self);
    return with_namespace(config, [&](const std::string &ns) {
        if (ns == scope) {
            return std::string();
        }
        return ns.compare(0, scope.size() + 1, scope + "|") == 0 ? ns.substr(scope.size() + 1) : ns;
    });
}

py::object unscoped_tuple(py::handle self, py::handle tuple) {
    if (tuple.is_none()) {
        return py::none();
    }
    return tuple.attr("_replace")(py::arg("config") = unscoped_config(self, tuple.attr("config")),
                                  py::arg("parent_config") = unscoped_config(self, tuple.attr("parent_config")));
}

Coro aget_tuple(py::object self, py::object config) {
    vp::Local reading = self.attr(VP_STR("saver")).attr("aget_tuple")(scoped_config(self, config));
    vp::Local found = co_await reading;
    co_return unscoped_tuple(self, found);
}

Coro aput(py::object self, py::object config, py::object checkpoint, py::object metadata, py::object new_versions) {
    vp::Local putting = self.attr(VP_STR("saver")).attr("aput")(scoped_config(self, config), checkpoint, metadata,
                                                               new_versions);
    vp::Local stored = co_await putting;
    co_return unscoped_config(self, stored);
}

// One listed checkpoint of the parent's saver, as the nested run addresses it.
Coro next_listed(py::object self) {
    vp::Local advancing = self.attr(VP_STR("_listing")).attr("__anext__")();
    vp::Local listed = co_await advancing;
    co_return unscoped_tuple(self.attr(VP_STR("_saver")), listed);
}

// The writes call of `method`, with the task path for a saver that takes one.
py::object put_writes_through(py::handle self, const char *method, py::handle config, py::handle writes,
                              py::handle task_id, py::handle task_path) {
    py::object put = self.attr(VP_STR("saver")).attr(method);
    py::object parameters = VP_IMPORT("inspect", "signature")(put).attr("parameters");
    if (parameters.attr("get")(VP_STR("task_path")).is_none()) {
        return put(scoped_config(self, config), writes, task_id);
    }
    return put(scoped_config(self, config), writes, task_id, task_path);
}

void define_task_scoped_saver(vp::Module module) {
    vp::ClassBuilder saver(module, "_TaskScopedSaver",
                           py::make_tuple(VP_IMPORT("langgraph.checkpoint.base", "BaseCheckpointSaver")));
    saver.doc("The parent run's saver as a nested run sees it: the thread's root namespace is the parent task's.")
        .def("__init__", "self, saver, checkpoint_ns",
             [](py::handle self, py::handle inner, py::handle checkpoint_ns) {
                 self.attr(VP_STR("saver")) = inner;
                 self.attr(VP_STR("checkpoint_ns")) = checkpoint_ns;
                 self.attr(VP_STR("serde")) = inner.attr(VP_STR("serde"));
             })
        .def("get_tuple", "self, config",
             [](py::handle self, py::handle config) {
                 return unscoped_tuple(self, self.attr(VP_STR("saver")).attr("get_tuple")(scoped_config(self, config)));
             })
        .def_async("aget_tuple", "self, config", aget_tuple)
        .def("list", "self, config, *, filter=None, before=None, limit=None",
             [](py::handle self, py::handle config, py::handle filter, py::handle before, py::handle limit) {
                 py::list listed;
                 for (py::handle tuple : self.attr(VP_STR("saver")).attr("list")(
                          scoped_or_none(self, config), py::arg("filter") = filter,
                          py::arg("before") = scoped_or_none(self, before), py::arg("limit") = limit)) {
                     listed.append(unscoped_tuple(self, tuple));
                 }
                 return py::iter(listed);
             })
        .def("alist", "self, config, *, filter=None, before=None, limit=None",
             [](py::handle self, py::handle config, py::handle filter, py::handle before, py::handle limit) {
                 py::object listing = self.attr(VP_STR("saver")).attr("alist")(
                     scoped_or_none(self, config), py::arg("filter") = filter,
                     py::arg("before") = scoped_or_none(self, before), py::arg("limit") = limit);
                 return VP_IMPORT("vorl_pipeline.steps.subgraph_step", "_ScopedListing")(self, listing);
             })
        .def("put", "self, config, checkpoint, metadata, new_versions",
             [](py::handle self, py::handle config, py::handle checkpoint, py::handle metadata,
                py::handle new_versions) {
                 return unscoped_config(self, self.attr(VP_STR("saver")).attr("put")(scoped_config(self, config),
                                                                                     checkpoint, metadata, new_versions));
             })
        .def_async("aput", "self, config, checkpoint, metadata, new_versions", aput)
        .def("put_writes", "self, config, writes, task_id, task_path=''",
             [](py::handle self, py::handle config, py::handle writes, py::handle task_id, py::handle task_path) {
                 return put_writes_through(self, "put_writes", config, writes, task_id, task_path);
             })
        .def("aput_writes", "self, config, writes, task_id, task_path=''",
             [](py::handle self, py::handle config, py::handle writes, py::handle task_id, py::handle task_path) {
                 return put_writes_through(self, "aput_writes", config, writes, task_id, task_path);
             })
        .def("get_delta_channel_history", "self, *, config, channels",
             [](py::handle self, py::handle config, py::handle channels) {
                 return self.attr(VP_STR("saver")).attr("get_delta_channel_history")(
                     py::arg("config") = scoped_config(self, config), py::arg("channels") = channels);
             })
        .def("aget_delta_channel_history", "self, *, config, channels",
             [](py::handle self, py::handle config, py::handle channels) {
                 return self.attr(VP_STR("saver")).attr("aget_delta_channel_history")(
                     py::arg("config") = scoped_config(self, config), py::arg("channels") = channels);
             })
        .def("get_next_version", "self, current, channel",
             [](py::handle self, py::handle current, py::handle channel) {
                 return self.attr(VP_STR("saver")).attr("get_next_version")(current, channel);
             })
        .def("delete_thread", "self, thread_id",
             [](py::handle self, py::handle thread_id) {
                 return self.attr(VP_STR("saver")).attr("delete_thread")(thread_id);
             })
        .def("adelete_thread", "self, thread_id",
             [](py::handle self, py::handle thread_id) {
                 return self.attr(VP_STR("saver")).attr("adelete_thread")(thread_id);
             })
        .def("with_allowlist", "self, extra_allowlist",
             [](py::handle self, py::handle extra_allowlist) {
                 py::object inner = self.attr(VP_STR("saver"));
                 py::object restricted = inner.attr("with_allowlist")(extra_allowlist);
                 if (restricted.is(inner)) {
                     return py::reinterpret_borrow<py::object>(self);
                 }
                 return py::type::handle_of(self)(restricted, self.attr(VP_STR("checkpoint_ns")));
             });
    saver.build();

    vp::ClassBuilder listing(module, "_ScopedListing");
    listing.doc("The checkpoints the parent's saver lists, as the nested run addresses them.")
        .def("__init__", "self, saver, listing",
             [](py::handle self, py::handle saver, py::handle inner) {
                 self.attr(VP_STR("_saver")) = saver;
                 self.attr(VP_STR("_listing")) = inner;
             })
        .def("__aiter__", "self", [](py::object self) { return self; })
        .def_async("__anext__", "self", next_listed)
        .def_async("aclose", "self", [](py::object self) -> Coro {
            vp::Local closing = py::getattr(self.attr(VP_STR("_listing")), "aclose", py::none());
            if (!closing.is_none()) {
                closing = closing();
                co_await closing;
            }
            co_return py::none();
        });
    listing.build();
}

// The Pipeline class once its module is loaded (null before), kept from the first lookup that finds it.
py::handle pipeline_class() {
    static PyObject *pipeline = nullptr;
    if (!pipeline) {
        pipeline = vp::class_if_loaded("vorl_pipeline.pipeline.pipeline", "Pipeline").release().ptr();
    }
    return pipeline;
}

// Whether the nested pipeline has no saver of the caller's: none, or only the one made for it. Read from its
// fields: asking for its `checkpointer` here would make the one made for it its own; a subclass's own
// `checkpointer` property is asked.
bool has_no_saver_of_its_own(py::handle subgraph) {
    py::object own = py::getattr(subgraph, VP_STR("_checkpointer"), py::none());
    if (!own.is_none() && !own.is(py::getattr(subgraph, VP_STR("_provisioned_checkpointer"), py::none()))) {
        return false;
    }
    // (a property: what the instance holds cannot hide it, so the class alone tells whether it is replaced)
    py::handle pipeline = pipeline_class();
    return !pipeline || !vp::isinstance(subgraph, pipeline) ||
           !vp::replaces_own_member(Py_TYPE(subgraph.ptr()), reinterpret_cast<PyTypeObject *>(pipeline.ptr()),
                                    VP_STR("checkpointer").ptr()) ||
           subgraph.attr(VP_STR("checkpointer")).is_none();
}

// The name the step's calls keep their checkpoints under: its own, or a lasting one its maker gave it in place of
// a name made anew at every build.
py::object checkpoint_name(py::handle self) {
    py::object lasting = py::getattr(self, VP_STR("_checkpoint_name"), py::none());
    return lasting.is_none() ? self.attr(VP_STR("name")) : lasting;
}

// The name this call of the step keeps its checkpoints under, below the parent task's namespace (see
// nested_calls.hpp).
std::string call_scope(py::handle self, py::handle configurable) {
    py::object name = checkpoint_name(self);
    py::object scratchpad = entry_or_none(configurable, VP_STR("__pregel_scratchpad"));
    if (scratchpad.is_none()) {
        return py::str(name).cast<std::string>();
    }
    return vorl::steps::counted_call(vorl::steps::calls_in_task(scratchpad), name);
}

// What the nested run is lent: the parent run's saver seen from the parent task's namespace, when the nested
// pipeline has no saver of its own (`saverless`), so its checkpoints last as long as the parent's whatever stops
// it (an interrupt step, or the graph library's interrupt() called by one of its steps). None outside a graph task
// that lends a saver.
py::object lent_checkpointer(py::handle self, py::handle subgraph, py::handle config, bool saverless) {
    if (!saverless) {
        return py::none();
    }
    py::object configurable = vorl::steps::run_configurable(config);
    if (configurable.is_none()) {
        return py::none();
    }
    py::object parent = entry_or_none(configurable, VP_STR("__pregel_checkpointer"));
    py::object task_ns = entry_or_none(configurable, VP_STR("checkpoint_ns"));
    if (parent.is_none() || !PyUnicode_Check(task_ns.ptr()) || !vp::truthy(task_ns)) {
        return py::none();
    }
    // several subgraph steps may run in one task (a squashed parallel step), and one step several times (a loop
    // inside it): each call has its own namespace
    std::string ns = py::str(task_ns).cast<std::string>() + "|" + call_scope(self, configurable);
    // (a saver an enclosing nested run was lent maps this namespace below its own)
    py::object task_scoped = VP_IMPORT("vorl_pipeline.steps.subgraph_step", "_TaskScopedSaver");
    return py::make_tuple(subgraph, task_scoped(parent, py::str(ns)));
}

// The saver in what lent_checkpointer gives, or None.
py::object lent_saver(py::handle lent) {
    return lent.is_none() ? py::object(py::none()) : py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(lent.ptr(), 1));
}

// The name a nested pipeline derives its thread from: the step's name, or, when it has a saver of its own (not
// `saverless`), for a later call of the step in one graph task or a call in a squashed branch, the call's own name,
// so that no two calls share a thread.
py::object own_thread_call(py::handle self, py::handle config, bool saverless) {
    if (saverless) {
        return self.attr(VP_STR("name"));
    }
    py::object configurable = vorl::steps::run_configurable(config);
    return configurable.is_none() ? self.attr(VP_STR("name")) : py::str(call_scope(self, configurable));
}

// The nesting variables a run of `subgraph` by `call` (the step, or the names a call goes by) sees until restored:
// the saver lent to it, and the name it derives its thread (in a lent saver, its namespace) from.
class NestedRunScope {
public:
    NestedRunScope(py::handle call, py::handle subgraph, py::handle config)
        : saverless_(has_no_saver_of_its_own(subgraph)), lent_(lent_checkpointer(call, subgraph, config, saverless_)),
          nesting_step_(VP_IMPORT("vorl_pipeline.pipeline.pipeline", "_NESTING_STEP"),
                        own_thread_call(call, config, saverless_)),
          lending_(VP_IMPORT("vorl_pipeline.pipeline.pipeline", "_LENT_CHECKPOINTER"), lent_) {}

    // What lent_checkpointer gave: None when nothing is lent.
    py::handle lent() const { return lent_; }

    void restore() {
        lending_.restore();
        nesting_step_.restore();
    }

private:
    bool saverless_;
    vp::Local lent_;
    NestedRunValue nesting_step_;
    NestedRunValue lending_;
};

Coro execute(py::object self, py::object state, py::object runtime, py::object config) {
    vp::Local context_dict = vorl::steps::context_view(runtime);
    vp::Local input_data = nested_input(self, state, context_dict);
    vp::Local subgraph = self.attr(VP_STR("subgraph"));
    NestedRunScope nested(self, subgraph, config);
    vp::Local result, start;
    try {
        vp::Local thread_id = parent_thread_id(config);
        Coro running =
            run_nested(subgraph, input_data, context_dict, thread_id, lent_saver(nested.lent()), config, py::none());
        result = co_await std::move(running);
        start = input_data;
        if (nested.lent().is_none() && may_keep_interrupts(subgraph, false)) {  // read while the nested run's thread is current
            Coro starting = run_start_state(subgraph, thread_id, input_data, reduced_nested_keys(self, result));
            start = co_await std::move(starting);
        }
    } catch (py::error_already_set &) {
        nested.restore();
        throw;
    }
    nested.restore();
    py::object outputs = self.attr(VP_STR("_get_state_outputs"))(result);
    py::object mapping = self.attr(VP_STR("output_state_map"));
    if (vp::truthy(mapping)) {
        co_return mapped_additions(mapping, outputs, start);
    }
    co_return added_entries(outputs, start);
}

// The configuration a parent's graph task in namespace `task_ns` on `thread_id`, kept in `saver`, runs with, as far
// as a nested run reads it to address its thread.
py::dict pending_task_config(py::handle thread_id, py::handle task_ns, py::handle saver) {
    py::dict configurable;
    configurable[VP_STR("thread_id")] = thread_id;
    configurable[VP_STR("checkpoint_ns")] = task_ns;
    configurable[VP_STR("__pregel_checkpointer")] = saver;
    return py::dict(py::arg("configurable") = configurable);
}

// Refuses, before the parent resumes, a nested thread that waits at steps the nested pipeline does not have, and
// the threads nested below it: the parent's pending task `task_ns` on `thread_id`, kept in `saver`, addresses the
// nested thread as its run of the step would.
Coro check_nested_pending(py::object self, py::object thread_id, py::object task_ns, py::object saver) {
    vp::Local subgraph = self.attr(VP_STR("subgraph"));
    if (!py::hasattr(subgraph, "_check_pending_steps")) {
        co_return py::none();
    }
    NestedRunScope nested(self, subgraph, pending_task_config(thread_id, task_ns, saver));
    try {
        py::object checking = subgraph.attr(VP_STR("_check_pending_steps"))(
            subgraph.attr(VP_STR("_subgraph_thread_id"))(thread_id));
        co_await checking;
    } catch (py::error_already_set &) {
        nested.restore();
        throw;
    }
    nested.restore();
    co_return py::none();
}

// The final state of `subgraph` invoked by code inside the current graph task on no thread of the caller's, run as
// a subgraph step named after it runs a nested pipeline (its call in the task goes by `name`), so that the questions
// it stops at suspend the running pipeline and its resume answers them. `fresh_run(input, thread_id=...)` starts the
// caller's invocation on the nested thread.
Coro run_in_graph_task(py::object subgraph, py::object name, py::object input_data, py::object context_dict,
                       py::object fresh_run) {
    vp::Local config = vp::context_value(vorl::steps::run_config_var());
    vp::Local call = VP_IMPORT("types", "SimpleNamespace")(py::arg("name") = name);  // the names the call goes by
    NestedRunScope nested(call, subgraph, config);
    vp::Local result;
    try {
        Coro running = run_nested(subgraph, input_data, context_dict, parent_thread_id(config), lent_saver(nested.lent()),
                                  config, fresh_run);
        result = co_await std::move(running);
    } catch (py::error_already_set &) {
        nested.restore();
        throw;
    }
    nested.restore();
    co_return result;
}

// Sets this step's flag, hands the exclusions below its name to the nested steps, and drops the nested
// pipeline's built graph, which the new flags make stale.
void apply_exclusions(py::handle self, py::handle exclusions) {
    py::object name = self.attr(VP_STR("name"));
    self.attr(VP_STR("is_excluded")) = exclusions.attr(VP_STR("is_excluded"))(name);
    py::object child_exclusions = exclusions.attr(VP_STR("get_child_exclusions"))(name);
    for (py::handle step : py::list(self.attr(VP_STR("_get_child_steps"))())) {
        step.attr(VP_STR("apply_exclusions"))(child_exclusions);
    }
    self.attr(VP_STR("subgraph")).attr(VP_STR("_invalidate_graph"))();
}

py::object add_children_to_graph(py::handle self) {
    py::list endpoints;
    endpoints.append(self.attr(VP_STR("name")));
    return endpoints;
}

py::object get_state_outputs(py::handle self, py::handle state) {
    py::object mapping = self.attr(VP_STR("output_state_map"));
    if (!vp::truthy(mapping)) {
        return py::reinterpret_borrow<py::object>(state);
    }
    // Keys the nested run did not return keep their values in the parent.
    py::dict outputs;
    for (py::handle item : mapping.attr("items")()) {
        py::object nested_key = item[py::int_(1)];
        if (vorl::steps::contains(state, nested_key)) {
            outputs[item[py::int_(0)]] = state[nested_key];
        }
    }
    return outputs;
}

// ---- failed-step attribution ------------------------------------------------------------------

py::object find_failed_step_in_error_message(py::handle pattern, py::handle self, py::handle error_message) {
    py::list steps = nested_steps(self);
    for (py::handle match : VP_IMPORT("re", "finditer")(pattern, error_message)) {
        py::object candidate = match.attr("group")(1);
        if (candidate.is_none()) {
            candidate = match.attr("group")(2);
        }
        if (!vp::truthy(candidate)) {
            continue;
        }
        for (py::handle step : steps) {
            py::object name = step.attr(VP_STR("name"));
            if (name.equal(candidate)) {
                return name;
            }
        }
    }
    return py::none();
}

py::object find_failed_step_in_cause(py::handle self, py::handle exception) {
    py::object cause = exception.attr("__cause__");
    if (cause.is_none()) {
        return py::none();
    }
    return self.attr(VP_STR("_find_failed_step_in_error_message"))(py::str(vp::safe_str(cause, "")));
}

py::object find_failed_step_in_traceback(py::handle self, py::handle exception) {
    py::object pieces = VP_IMPORT("traceback", "format_exception")(py::type::handle_of(exception), exception,
                                                                   exception.attr("__traceback__"));
    return self.attr(VP_STR("_find_failed_step_in_error_message"))(py::str("").attr("join")(pieces));
}

// The nested step the failure left (the error carries the steps it left); for an error raised outside
// any nested step, the step named by the error texts.
py::object find_failed_step(py::handle self, py::handle exception) {
    py::object child = vorl::steps::failed_child(exception, nested_steps(self));
    if (!child.is_none()) {
        return child.attr(VP_STR("name"));
    }
    py::object found = self.attr(VP_STR("_find_failed_step_in_error_message"))(py::str(vp::safe_str(exception, "")));
    if (found.is_none()) {
        found = self.attr(VP_STR("_find_failed_step_in_cause"))(exception);
    }
    if (found.is_none()) {
        found = self.attr(VP_STR("_find_failed_step_in_traceback"))(exception);
    }
    return found;
}

py::object get_error_context(py::handle self, py::handle exception, py::handle state) {
    py::object failed = self.attr(VP_STR("_find_failed_step"))(exception);
    std::string failed_name = vp::truthy(failed) ? py::str(failed).cast<std::string>() : std::string("unknown");
    return vorl::steps::error_context(self, exception, state, "Failed step: " + failed_name, "subgraph execution");
}

// ---- diagram ------------------------------------------------------------------------------------

py::object get_base_diagram(py::handle self) {
    py::list steps = nested_steps(self);
    std::vector<std::string> names;
    std::vector<bool> included;
    for (py::handle step : steps) {
        names.push_back(py::str(step.attr(VP_STR("name"))).cast<std::string>());
        included.push_back(!vp::truthy(step.attr(VP_STR("is_excluded"))));
    }
    const std::string name = py::str(self.attr(VP_STR("name")));
    std::string text = py::str(VP_IMPORT("vorl_pipeline.utils.mermaid", "MERMAID_HEADER")).cast<std::string>();
    text += "\n" + vorl::mermaid::subgraph_line(name, name);
    for (size_t i = 0; i < names.size(); ++i) {
        if (included[i]) {
            text += "\n    " + vorl::mermaid::node(names[i]);
        }
    }
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        if (included[i] && included[i + 1]) {
            text += "\n    " + vorl::mermaid::edge(names[i], names[i + 1]);
        }
    }
    return py::str(text + "\nend");
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.subgraph_step", false) {
    module.doc() = "The step that runs another pipeline as one step.";
    py::str error_step_pattern(kErrorStepPattern);
    module.attr("_ERROR_STEP_PATTERN") = error_step_pattern;
    vorl::steps::add_asking_turn_members(module);
    vp::def_async(module, "_run_in_graph_task", "subgraph, name, input_data, context_dict, fresh_run", run_in_graph_task,
                  {.doc = "A pipeline invoked inside a graph task, run as a subgraph step runs it."});
    module.attr("_CALLS_IN_TASK") =
        VP_IMPORT("contextvars", "ContextVar")("vorl_pipeline_calls_in_task", py::arg("default") = py::none());
    vp::ClassBuilder step(module, "SubgraphStep", py::make_tuple(composite_step(), inputs_mixin()));
    step.doc("Runs a nested pipeline as one node: its input comes from the input map (or the whole state), "
             "it shares the run's context and thread id, and the output map picks what of its final state "
             "comes back (all of it without a map). An interrupt inside it suspends the parent run, whose "
             "answer resumes it. A failure names the nested step that failed.")
        .annotate("subgraph", vp::forward_ref("Pipeline", "vorl_pipeline.pipeline.pipeline"))
        .annotate("output_state_map", "dict[str, str] | None")
        .def("__init__",
             "self, name, subgraph, output_state_map=None, input_map=None, retry_config=None, error_handler=None, "
             "cache=None",
             init)
        .def_property("output_state_keys", output_state_keys)
        .def_async("execute", "self, state, runtime, config=None", execute)
        .def_async("_check_nested_pending", "self, thread_id, task_ns, saver", check_nested_pending,
                   {.doc = "Refuses a nested thread that holds nothing the nested pipeline can resume."})
        .def("apply_exclusions", "self, exclusions", apply_exclusions,
             {.doc = "Sets this step's flag and hands the exclusions below its name to the nested steps, whose "
                     "pipeline builds its graph again."})
        .def("_get_child_steps", "self", [](py::handle self) { return py::object(nested_steps(self)); })
        .def("_add_children_to_graph", "self, graph, previous_endpoints, retry_policy",
             [](py::handle self, py::handle graph, py::handle previous_endpoints, py::handle retry_policy) {
                 return add_children_to_graph(self);
             })
        .def("_get_state_outputs", "self, state", get_state_outputs)
        .def("_find_failed_step_in_error_message", "self, error_message", vp::Captures{error_step_pattern},
             find_failed_step_in_error_message)
        .def("_find_failed_step_in_cause", "self, exception", find_failed_step_in_cause)
        .def("_find_failed_step_in_traceback", "self, exception", find_failed_step_in_traceback)
        .def("_find_failed_step", "self, exception", find_failed_step)
        .def("_get_error_context", "self, exception, state", get_error_context)
        .def("_get_base_diagram", "self", get_base_diagram);
    step.build();
    define_task_scoped_saver(module);
}
