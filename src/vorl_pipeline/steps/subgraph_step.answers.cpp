// SubgraphStep's answers from the parent: the questions of the nested run asked of the parent task, and the
// answers the nested thread took in it.
//
// The graph library numbers a task's answers by the order of the interrupt() calls in each run of the task. While
// the nested run waits at a question, this call takes every answer the task holds from its turn on (the newest
// answers the question; no member after it asks before it ends). What asks after it in the same task once it has
// ended (a squashed branch after it, the rest of a try-catch body) gets the answers after those. So each run of the
// nested thread that took answers records in its checkpoints how many it took, and in later runs of the parent task
// the call whose nested run ended takes that many again, in its turn.
#include "vorl_pipeline/steps/asking_turn.hpp"
#include "vorl_pipeline/steps/subgraph_step.parts.hpp"
#include "vorl_pipeline/utils/langgraph_internals.hpp"

#include <string>

namespace vorl::steps::subgraph {
namespace {

// The checkpoint metadata key of that record (the graph library copies a run's metadata into its checkpoints, but
// no key beginning with "__"). Its value: "<answers taken>@<namespace of the parent task>".
py::handle answers_taken_key() { return VP_STR("vorl_pipeline_internal_parent_answers_taken"); }

// The parent task whose interrupt() calls number the answers: the namespace of the run configuration in effect,
// which interrupt() reads too; None outside a graph task.
py::object answering_task() {
    py::object configurable = run_configurable(vp::context_value(run_config_var()));
    return configurable.is_none() ? configurable : entry_or_none(configurable, VP_STR("checkpoint_ns"));
}

// The run configuration in effect with the record of `taken` answers in its metadata, which the nested graph merges
// into its own.
py::object config_recording_answers(size_t taken) {
    py::object config = vp::context_value(run_config_var());
    py::object metadata = entry_or_none(config, VP_STR("metadata"));
    py::dict recording = metadata.is_none() ? py::dict() : py::dict(VP_IMPORT("builtins", "dict")(metadata));
    recording[answers_taken_key()] = py::str(std::to_string(taken) + "@") + py::str(answering_task());
    py::dict recorded = VP_IMPORT("builtins", "dict")(config);
    recorded[VP_STR("metadata")] = recording;
    return recorded;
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

}  // namespace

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

// Awaits `run`, a run of the nested thread not started yet, with the record of the `taken` answers the thread took
// in this parent task in the checkpoints it saves; nothing is recorded while it took none.
Coro run_recording_answers(py::object run, size_t taken) {
    if (taken == 0) {
        co_return co_await run;
    }
    const NestedRunValue recording(run_config_var(), config_recording_answers(taken));
    co_return co_await run;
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
    py::object configurable = run_configurable(config);
    return configurable.is_none() ? configurable : entry_or_none(configurable, VP_STR(vorl::langgraph::kResumeMapKey));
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
    Coro turn = wait_for_turn_to_ask();
    co_await std::move(turn);
    co_return ask_parent(interrupts);
}

}  // namespace vorl::steps::subgraph
