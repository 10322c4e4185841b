// SubgraphStep's nested run: the run of the nested pipeline, resumed with the parent's answers.
//
// A nested pipeline that runs through its own graph keeps its interrupts in its own checkpoints. One
// question reaches the parent through the graph library's interrupt() in this step's node: the parent
// suspends with the nested question, and its resume answer resumes the nested thread, under the question's id.
// The parent's answers to this node are numbered by interrupt() calls; the newest one is the answer to the
// question pending now, and once the nested run has ended the step takes again as many as its runs took
// (subgraph_step.answers.cpp). Several questions at once (nested tasks that stopped in one step) suspend the parent
// with all of them, each under the id the nested run gave it; the parent's resume answers them by a map of those ids,
// which the nested run is resumed with. Nested runs in the branches of a squashed parallel step share that node's
// answers, so they ask in branch order (asking_turn.hpp).
#include "vorl_pipeline/steps/asking_turn.hpp"
#include "vorl_pipeline/steps/earlier_task_run.hpp"
#include "vorl_pipeline/steps/nested_calls.hpp"
#include "vorl_pipeline/steps/subgraph_step.parts.hpp"
#include "vorl_pipeline/utils/langgraph_internals.hpp"

namespace vorl::steps::subgraph {
namespace {

// The latest snapshot of the nested pipeline's own thread.
Coro nested_snapshot(py::object subgraph, py::object thread_id) {
    py::object reading = vp::call_method(subgraph, VP_STR("get_state"),
                                         vp::call_method(subgraph, VP_STR("_subgraph_thread_id"), thread_id));
    co_return co_await reading;
}

// The interrupts pending in `snapshot`.
py::tuple pending_interrupts(py::handle snapshot) { return py::tuple(snapshot.attr(VP_STR("interrupts"))); }

// Whether `snapshot` holds a checkpoint of an earlier nested run.
bool holds_a_run(py::handle snapshot) { return !snapshot.attr(VP_STR("created_at")).is_none(); }

// Whether the run `snapshot` holds has ended: its latest checkpoint has no task left. An empty `next` alone does not
// tell: it leaves out the tasks whose writes are saved beside the checkpoint, which a run cut off before its next
// checkpoint leaves (the first nodes' writes beside its input checkpoint, say); going on folds them in.
bool run_ended(py::handle snapshot) {
    return !vp::truthy(snapshot.attr(VP_STR("next"))) && py::len(snapshot.attr(VP_STR("tasks"))) == 0;
}

// The writes the tasks of the nested run in `snapshot` saved beside its latest checkpoint, in `saver`, the one the
// nested run keeps its checkpoints in.
Coro saved_writes(py::object saver, py::object snapshot) {
    py::object reading = vp::call_method(saver, VP_STR("aget_tuple"), snapshot.attr(VP_STR("config")));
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
    py::dict statuses = vp::call(vorl::langgraph::imported<vorl::langgraph::kReadTaskStatuses>(), writes);
    for (auto [task_id, status] : statuses) {
        py::tuple waiting(status.attr(VP_STR("pending_interrupts")));
        if (!listed.contains(task_id) && !waiting.empty()) {
            return waiting;
        }
    }
    return py::tuple();
}

// The questions that tasks `snapshot` lists were answered and finished after, as the saved `writes` show: a resume
// of the nested run with the parent's answers, cut off before the checkpoint that records how many answers it took.
py::tuple answered_questions(py::handle writes, py::handle snapshot) {
    py::set listed;
    for (py::handle task : snapshot.attr(VP_STR("tasks"))) {
        listed.add(task.attr(VP_STR("id")));
    }
    py::list answered;
    py::dict statuses = vp::call(vorl::langgraph::imported<vorl::langgraph::kReadTaskStatuses>(), writes);
    for (auto [task_id, status] : statuses) {
        if (listed.contains(task_id) && vp::truthy(status.attr(VP_STR("finished")))) {
            for (py::handle question : status.attr(VP_STR("interrupts"))) {
                answered.append(question);
            }
        }
    }
    return py::tuple(answered);
}

// Whether a failure in the saved `writes` stands: one of a task the graph handed to no error handler (the
// fallback's own failure, or one it passed on, included). A continue of the run runs that task again.
bool failure_stands(py::handle writes) {
    py::set handed_on;
    for (py::handle saved_write : writes) {
        const vorl::steps::PendingWrite write(saved_write);
        if (VP_STR(vorl::langgraph::kErrorSourceNodeChannel).equal(write.channel)) {
            handed_on.add(write.task_id);
        }
    }
    py::dict statuses = vp::call(vorl::langgraph::imported<vorl::langgraph::kReadTaskStatuses>(), writes);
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
        if (VP_STR(vorl::langgraph::kErrorChannel).equal(channel) || VP_STR("__interrupt__").equal(channel)) {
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

// The answers the parent task of `config` took so far, as they are now; None when it took none or keeps no
// checkpoints.
py::object parent_answers(py::handle config) {
    py::object scratchpad = vorl::steps::task_scratchpad(config);
    if (scratchpad.is_none() || vorl::steps::run_saver(config).is_none()) {
        return py::none();
    }
    py::object taken = scratchpad.attr(VP_STR(vorl::langgraph::kScratchpadResumeField));
    py::object answers = VP_IMPORT("builtins", "list")(taken);
    return py::len(answers) == 0 ? py::none() : answers;
}

// The saver's write of `answers` beside the checkpoint the superstep of the parent task of `config` started from,
// not awaited yet.
py::object answers_write(py::handle config, py::handle answers) {
    py::list writes;
    writes.append(py::make_tuple(VP_STR(vorl::langgraph::kResumeChannel), answers));
    return vp::call_method(vorl::steps::run_saver(config), VP_STR("aput_writes"),
                           vorl::steps::task_superstep_config(config, 1), writes,
                           entry_or_none(run_configurable(config), VP_STR(vorl::langgraph::kTaskIdKey)));
}

// Stores the answers the parent task took so far beside the checkpoint its superstep started from, as the graph
// library stores them once the task stops or ends. A nested run about to go on with some of them records how many it
// took (subgraph_step.answers.cpp): were the process to end before the task did, the parent would hold fewer answers
// than its nested threads took, and in its next run hand a later question's answer to the earlier nested call, which
// takes again what it took.
Coro keep_parent_answers() {
    vp::Local config = vp::context_value(run_config_var());
    vp::Local answers = parent_answers(config);
    if (!answers.is_none()) {
        vp::Local writing = answers_write(config, answers);
        co_await writing;
    }
    co_return py::none();
}

// Resumes the nested thread with the parent's `answer`; the thread took `taken` answers in this parent task then.
// The answers kept first hold the one handed on: a nested pipeline that refuses its thread refuses before they are.
Coro resume_nested(py::object subgraph, py::object thread_id, py::object answer, py::object context, size_t taken) {
    vp::Local nested_thread = vp::call_method(subgraph, VP_STR("_subgraph_thread_id"), thread_id);
    if (!parent_answers(vp::context_value(run_config_var())).is_none()) {
        vp::Local checking = vp::call_method(subgraph, VP_STR("_check_pending_steps"), nested_thread);
        co_await checking;
    }
    Coro keeping = keep_parent_answers();
    co_await std::move(keeping);
    Coro resuming = run_recording_answers(
        vp::call_method_with_names(subgraph, VP_STR("resume"), VP_CACHED(py::make_tuple(VP_STR("context"))),
                                   nested_thread, answer, context),
        taken);
    co_return co_await std::move(resuming);
}

// A run of the nested pipeline of its own: its run as a nested pipeline, or, for a run a caller starts
// (`fresh_run`), `fresh_run(input_data, thread_id=...)` on the nested thread.
py::object start_own_run(py::handle subgraph, py::handle fresh_run, py::handle input_data, py::handle context_dict,
                         py::handle thread_id) {
    if (!fresh_run.is_none()) {
        return vp::call_with_names(fresh_run, VP_CACHED(py::make_tuple(VP_STR("thread_id"))), input_data,
                                   vp::call_method(subgraph, VP_STR("_subgraph_thread_id"), thread_id));
    }
    return vp::call_method_with_names(subgraph, VP_STR("_invoke_as_subgraph"),
                                      VP_CACHED(py::make_tuple(VP_STR("context"), VP_STR("thread_id"))), input_data,
                                      context_dict, thread_id);
}

}  // namespace

// Whether the nested pipeline may keep interrupts of its own: only one with steps and a saver, its own or one lent
// to its run (`lent`), does.
bool may_keep_interrupts(py::handle subgraph, bool lent) {
    return (lent || !py::getattr(subgraph, VP_STR("checkpointer"), py::none()).is_none()) &&
           py::len(nested_steps_of(subgraph)) > 0;
}

// The saver the nested run keeps its checkpoints in: `lent_saver` when one is lent to it, else the one its graph
// runs on (a data store its `checkpointer` property gives is wrapped there).
py::object nested_saver(py::handle subgraph, py::handle lent_saver) {
    return !lent_saver.is_none()
               ? py::reinterpret_borrow<py::object>(lent_saver)
               : vp::call_method(subgraph, VP_STR("_ensure_app_compiled")).attr(VP_STR("checkpointer"));
}

// The nested pipeline's final state: the pending questions it answers (several by the parent's resume map),
// else a run of its own, resumed with the parent's answers while it stops at questions. When the thread holds a
// run this call of the parent task began in an earlier run of it (always so in a saver lent for this call,
// `lent_saver`, None for a saver of its own): questions there the parent has not answered yet are asked again, a
// run that ended hands back its final state without running again, and one that a failure, a cancellation or the
// end of its process cut off goes on from where it stopped, with the parent's answers it had taken taken again.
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
                if (py::len(pending) == 1) {
                    answer = answer_by_id(pending[py::int_(0)], answer);
                }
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
            const bool ended = run_ended(snapshot);
            vp::Local answered = ended ? py::tuple() : answered_questions(writes, snapshot);
            if (py::len(answered) > 0) {
                // the answers it took then are the parent's answers to those questions: taken again and counted
                Coro turn = vorl::steps::wait_for_turn_to_ask();
                co_await std::move(turn);
                parent_answer(answered, parent_resume_map(config), taken);
            } else {
                taken = answers_recorded(snapshot);
                if (taken > 0) {
                    Coro turn = vorl::steps::wait_for_turn_to_ask();
                    co_await std::move(turn);
                    take_answers_again(taken);
                }
            }
            if (!ended) {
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
            Coro keeping = keep_parent_answers();
            co_await std::move(keeping);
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
        Coro resuming =
            resume_nested(subgraph, thread_id, answer_by_id(interrupts[py::int_(0)], answer), context_dict, ++taken);
        result = co_await std::move(resuming);
    }
    co_return result;
}

}  // namespace vorl::steps::subgraph
