// Pipeline members: resuming a thread's interrupted run, once the thread is known to wait at steps of this
// pipeline (and of the nested pipelines its pending steps run).
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"
#include "vorl_pipeline/steps/lent_checkpointer.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/langgraph_internals.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace vorl::pipeline {
namespace {

// The thread id `resume` continues, checked and trimmed.
py::object resumed_thread_id(py::handle self, py::handle thread_id) {
    vp::call_method(self, VP_STR("_ensure_checkpointer"), VP_STR("resume"));
    return self.attr("_create_thread_config")(thread_id)["configurable"]["thread_id"];
}

py::object invoke_to_resume(py::handle self, py::handle initial_state, py::handle thread_id, const vp::Args &a) {
    const py::object &keywords = VP_CACHED(py::make_tuple(VP_STR("config"), VP_STR("thread_id"), VP_STR("context"),
                                                          VP_STR("interrupt_before"), VP_STR("interrupt_after")));
    return vp::call_method_with_names(self, VP_STR("invoke"), keywords, initial_state, a["config"], thread_id,
                                      a["context"], a["interrupt_before"], a["interrupt_after"]);
}

// The nodes that the triggers pending in a thread's latest checkpoint (`saved`, its checkpoint tuple) lead to and
// `nodes` lacks. The graph's own snapshot lists only the pending nodes it has.
py::list unknown_pending_nodes(py::handle saved, py::handle nodes) {
    py::list unknown;
    py::str trigger(vorl::langgraph::kBranchToChannelPrefix);
    for (py::handle channel : saved.attr("checkpoint")[py::str("channel_values")]) {
        if (PyUnicode_Check(channel.ptr()) && vp::truthy(channel.attr("startswith")(trigger))) {
            py::object node = channel.attr("removeprefix")(trigger);
            if (!has_key(nodes, node)) {
                unknown.append(node);
            }
        }
    }
    return unknown;
}

// The error a refused `resume` raises: a PipelineValueError of the graph library's bubble-up family, so that
// where a nested resume is refused inside a graph task (a pipeline a step awaits) no handler takes it for a step's
// failure (error handlers, try-catch, the pipeline's fallback, retries) and the graph saves nothing for it: it
// leaves every run it passes unchanged and reaches the caller of the outermost `resume`.
const py::object &refused_resume_type() {
    return VP_CACHED(vp::steal_checked(
        PyErr_NewException("vorl_pipeline.pipeline.pipeline.ResumeRefused",
                           py::make_tuple(value_error(), VP_IMPORT("langgraph.errors", "GraphBubbleUp")).ptr(), nullptr)));
}

[[noreturn]] void refuse_resume(const std::string &message) { vp::raise(refused_resume_type(), message); }

// Refuses a resume of a thread that waits at nodes `app` does not have (steps named anew in another process);
// `saved` is its latest checkpoint tuple, or None.
void refuse_unknown_pending(py::handle app, py::handle thread_id, py::handle saved) {
    py::list unknown = saved.is_none() ? py::list() : unknown_pending_nodes(saved, app.attr("nodes"));
    if (!unknown.empty()) {
        refuse_resume("Thread " + vp::repr_text(thread_id) +
                      " waits at steps this pipeline does not have: " + vorl::steps::quoted_list(unknown) +
                      ". Nothing was resumed. Resume it with the pipeline that ran it (name interrupt and pause steps "
                      "with name=... when the checkpointer outlives the process), and retry.");
    }
}

// The saver a thread of the pipeline is kept in: the one lent to its run in progress, else its graph's.
py::object thread_saver(py::handle self, py::handle app) {
    py::object lent = lent_checkpointer(self);
    return lent ? lent : py::object(app.attr("checkpointer"));
}

// The first step of the pipeline, at any depth (a step before the steps it holds), for which `matches(step)` holds;
// None when none does.
template <typename Matches>
py::object first_step_where(py::handle self, Matches matches) {
    std::vector<py::object> pending{py::list(steps_of(self))};
    while (!pending.empty()) {
        py::object steps = std::move(pending.back());
        pending.pop_back();
        for (py::handle step : steps) {
            if (matches(step)) {
                return py::reinterpret_borrow<py::object>(step);
            }
            if (py::object children = child_steps(step)) {
                pending.push_back(std::move(children));
            }
        }
    }
    return py::none();
}

// The step of the pipeline's graph whose node a pending task runs, or None.
py::object node_step_of(py::handle self, py::handle task) {
    py::object node = task.attr("name");
    return first_step_where(self, [&node](py::handle step) { return node.equal(step.attr("name")); });
}

// Whether a step of the pipeline, at any depth, is a nested pipeline step.
bool nests_pipeline_steps(py::handle self) {
    return !first_step_where(self, [](py::handle step) { return py::hasattr(step, "_check_nested_pending"); })
                .is_none();
}

// Adds to `found` the nested pipeline steps that `step` runs in its own node, each as (step, the prefix of the name
// its first call in the task keeps its checkpoints under): the step itself, or what it runs inline (try-catch
// bodies and fallbacks, a failed step's handlers), a squashed branch's below "<parallel step>[<branch>]/". Children
// the graph runs as nodes of their own keep no nested thread in this task: their checks read nothing. A nested
// pipeline step checks its own pipeline's steps.
void add_inline_nestings(py::handle step, const std::string &prefix, py::list &found) {
    if (py::hasattr(step, "_check_nested_pending")) {
        found.append(py::make_tuple(step, py::str(prefix)));
        return;
    }
    if (vp::truthy(py::getattr(step, VP_STR("squash"), py::none())) && py::hasattr(step, "branches")) {
        const std::string gathering = prefix + vp::str_text(step.attr(VP_STR("name")));
        for (auto [key, branch] : py::dict(step.attr(VP_STR("branches")))) {
            const std::string member = gathering + "[" + vp::str_text(key) + "]/";
            if (PyList_Check(branch.ptr())) {
                for (py::handle child : branch) {
                    add_inline_nestings(child, member, found);
                }
            } else {
                add_inline_nestings(branch, member, found);
            }
        }
        return;
    }
    if (py::object children = child_steps(step)) {
        for (py::handle child : children) {
            add_inline_nestings(child, prefix, found);
        }
    }
}

// The nested pipeline steps a pending task runs in its node (add_inline_nestings).
py::list inline_nestings(py::handle self, py::handle task) {
    py::list found;
    py::object step = node_step_of(self, task);
    if (!step.is_none()) {
        add_inline_nestings(step, "", found);
    }
    return found;
}

// The check of the nested thread that `nesting` (one of inline_nestings) keeps for the pending `task` of the thread
// `thread_id` in `saver`.
py::object check_inline_nesting(py::handle nesting, py::handle thread_id, py::handle task, py::handle saver) {
    py::object node = task.attr("name");
    // (the namespace the graph library gives a task of a root graph)
    py::str task_ns(py::str(node) + py::str(":") + py::str(task.attr("id")));
    return nesting[py::int_(0)].attr("_check_nested_pending")(thread_id, task_ns, saver, node, nesting[py::int_(1)]);
}

// The graph's snapshot of the thread's latest checkpoint `saved` (read from `saver` with `config`), as the graph's
// aget_state makes it once it has read it: a thread's root namespace, current status.
py::object snapshot_of(py::handle app, py::handle config, py::handle saved, py::handle saver) {
    namespace lg = vorl::langgraph;
    py::object own = app.attr("config");
    py::object merged = vp::truthy(own) ? vp::call(lg::imported<lg::kMergeConfigs>(), own, config)
                                        : py::reinterpret_borrow<py::object>(config);
    return vp::call_method_with_names(app, VP_STR(vorl::langgraph::kStateSnapshotMethod),
                                      VP_CACHED(py::make_tuple(VP_STR("saver"), VP_STR("recurse"), VP_STR("live"))),
                                      merged, saved, saver, py::bool_(false), py::bool_(true));
}

// `saved` (a checkpoint tuple or None) with a copy of its checkpoint.
py::object copied_tuple(py::handle saved) {
    if (saved.is_none()) {
        return py::none();
    }
    py::object copied = VP_IMPORT("langgraph.checkpoint.base", "copy_checkpoint")(saved.attr("checkpoint"));
    return saved.attr("_replace")(py::arg("checkpoint") = copied);
}

// What the check of a thread read, a tuple: whether the thread holds a task the graph would run on a continue
// (also one whose writes were saved before a stop), the questions pending, its latest checkpoint tuple (None when
// it holds none) and the saver they were read from.
enum ReadField : Py_ssize_t { kReadPending, kReadQuestions, kReadSaved, kReadSaver };
py::object read_field(py::handle read, ReadField field) {
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(read.ptr(), field));
}

// The questions the latest checkpoint `saved` waits at, when they are all it holds pending: each of its pending
// writes is the question of a task that asked, as an interrupted run leaves them. Null otherwise, where the
// graph's snapshot tells what is pending.
py::object only_questions(py::handle saved) {
    py::object writes = saved.attr("pending_writes");
    if (!vp::truthy(writes)) {
        return py::object();
    }
    py::list questions;
    for (py::handle write : writes) {
        if (!equals(write[py::int_(1)], VP_STR("__interrupt__"))) {
            return py::object();
        }
        for (py::handle question : write[py::int_(2)]) {
            questions.append(question);
        }
    }
    return py::tuple(questions);
}

// Refuses a thread, and the nested threads its pending nested pipeline steps keep, that waits at steps the
// pipeline running it does not have; gives what it read (a ReadField tuple), or None when the pipeline keeps no
// checkpoints. The thread's latest checkpoint is read once. Where it waits at questions alone and no nested
// pipeline step could keep a thread below it, that read tells all; else the graph's snapshot is made of a copy of
// it (a snapshot applies pending writes to the checkpoint it is given), and the tuple read is left as it was.
vp::Coro read_pending(py::object self, py::object thread_id) {
    vp::Local app = self.attr("_ensure_app_compiled")();
    vp::Local config = thread_config(self, thread_id);
    vp::Local saver = thread_saver(self, app);
    if (saver.is_none()) {
        co_return py::none();
    }
    vp::Local saving = saver.attr("aget_tuple")(config);
    vp::Local saved = co_await saving;
    refuse_unknown_pending(app, thread_id, saved);
    if (!saved.is_none()) {
        py::object questions = only_questions(saved);
        if (questions && !nests_pipeline_steps(self)) {
            co_return py::make_tuple(py::bool_(true), questions, saved, saver);
        }
    }
    vp::Local reading = snapshot_of(app, config, copied_tuple(saved), saver);
    vp::Local snapshot = co_await reading;
    vp::Local tasks = py::tuple(snapshot.attr("tasks"));
    for (size_t i = 0; i < py::len(tasks); ++i) {
        vp::Local task = tasks[py::int_(i)];
        vp::Local nestings = inline_nestings(self, task);
        for (size_t n = 0; n < py::len(nestings); ++n) {
            vp::Local checking = check_inline_nesting(nestings[py::int_(n)], thread_id, task, saver);
            co_await checking;
        }
    }
    co_return py::make_tuple(py::bool_(py::len(tasks) > 0), py::tuple(snapshot.attr("interrupts")), saved, saver);
}

// The `_check_pending_steps` member: read_pending's refusals.
vp::Coro check_pending_steps(py::object self, py::object thread_id) {
    vp::Coro reading = read_pending(self, thread_id);
    co_await std::move(reading);
    co_return py::none();
}

// ---- the checkpoint read handed on to the run ----------------------------------------------------------

// Whether `config` addresses the latest checkpoint of the root namespace of the thread `thread_id`, as the first
// read of a graph run on it does.
bool reads_latest_of(py::handle config, py::handle thread_id) {
    py::object configurable = PyDict_Check(config.ptr()) ? get_item(config, VP_STR("configurable")) : py::none();
    if (!PyDict_Check(configurable.ptr())) {
        return false;
    }
    py::object ns = get_item(configurable, VP_STR("checkpoint_ns"));
    return equals(get_item(configurable, VP_STR("thread_id")), thread_id) &&
           (ns.is_none() || equals(ns, py::str(""))) && !vp::truthy(get_item(configurable, VP_STR("checkpoint_id")));
}

// The `aget_tuple` of the saver handed to the resumed run: the tuple `kept` holds (a list of one) for the first read
// of the thread's latest checkpoint, every other read by the saver's own `read`.
vp::Coro read_once(py::object kept, py::object read, py::object thread_id, py::object config) {
    if (py::len(kept) > 0 && reads_latest_of(config, thread_id)) {
        co_return kept.attr("pop")();
    }
    py::object reading = read(config);
    co_return co_await reading;
}

// The saver the resumed run of the thread `thread_id` keeps its checkpoints in: a shallow copy of `saver` (sharing
// its connection, storage and serializer, as the graph library's own copies of a saver do) whose first read of the
// thread's latest checkpoint gives `saved`, what the check read, so that the run does not read it again. `saver`
// itself when nothing was read, or it cannot be copied or its instances take no attributes of their own (the run
// then reads the checkpoint again).
py::object saver_handing_on(py::handle saver, py::handle saved, py::handle thread_id) {
    if (saved.is_none()) {
        return py::reinterpret_borrow<py::object>(saver);
    }
    py::object handed;
    try {
        handed = VP_IMPORT("copy", "copy")(saver);
    } catch (py::error_already_set &e) {
        vp::catch_exception(e);
        return py::reinterpret_borrow<py::object>(saver);
    }
    if (!vp::instance_dict(handed)) {
        return py::reinterpret_borrow<py::object>(saver);
    }
    py::list kept;
    kept.append(saved);
    handed.attr(VP_STR("aget_tuple")) = vp::make_async_function(
        "aget_tuple", "resume.<locals>.aget_tuple", "vorl_pipeline.pipeline.pipeline", "config",
        vp::Captures{kept, py::object(saver.attr("aget_tuple")), py::reinterpret_borrow<py::object>(thread_id)},
        read_once);
    return handed;
}

// The run `invoke` starts on `self` with `saver` lent to it in place of the pipeline's own, awaited, and the lending
// taken back however it ends.
vp::Coro run_with_saver(py::object self, py::object saver, py::object run) {
    const py::object &var = VP_CACHED(module_attr("_LENT_CHECKPOINTER"));
    vp::Local token =
        vp::steal_checked(PyContextVar_Set(var.ptr(), vorl::steps::lent_checkpointer_record(self, saver).ptr()));
    vp::Local result;
    try {
        result = co_await run;
    } catch (py::error_already_set &) {
        vp::reset_context_var(var, token);
        throw;
    }
    vp::reset_context_var(var, token);
    co_return result;
}

// Whether `value` answers the one pending question by its id: a dict that names `question_id`, whose keys are all
// ids as the graph library takes such a map. Any other value, a dict of other hex keys or an empty one among them,
// is that question's answer: the graph library would take such a dict for answers to other questions and ask again.
bool is_answer_map(py::handle value, py::handle question_id) {
    if (!PyDict_Check(value.ptr()) || !vorl::steps::contains(value, question_id)) {
        return false;
    }
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
        Py_ssize_t size = 0;
        const char *key =
            PyUnicode_Check(item.first.ptr()) ? PyUnicode_AsUTF8AndSize(item.first.ptr(), &size) : nullptr;
        if (key == nullptr || size != 32 ||
            !std::all_of(key, key + size, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

// What `resume` hands the graph: the answer to the one pending question (of `questions`) under its id, else `value`
// as it is.
py::object resume_command(py::handle value, py::handle questions) {
    py::object answer = py::reinterpret_borrow<py::object>(value);
    if (py::len(questions) == 1 && !is_answer_map(value, questions[py::int_(0)].attr("id"))) {
        answer = vorl::steps::answer_by_id(questions[py::int_(0)], value);
    }
    return command_type()(py::arg("resume") = answer);
}

// Resuming with None: the graph library cannot hand None to a pending interrupt (and fails on a command that
// carries nothing), so a thread waiting at an interrupt is refused, and a thread stopped otherwise (a crash, a
// cancellation) goes on from where it stopped. Nothing runs, and nothing is written, unless the thread waits at
// nodes of this graph.
vp::Coro resume(vp::Args a) {
    vp::Local thread_id = resumed_thread_id(a["self"], a["thread_id"]);
    vp::Local read = py::none();
    if (py::len(steps_of(a["self"])) > 0) {
        vp::Coro checking = read_pending(a["self"], thread_id);
        read = co_await std::move(checking);
    }
    vp::Local questions = read.is_none() ? py::object(py::tuple()) : read_field(read, kReadQuestions);
    if (!read.is_none()) {
        if (!vp::truthy(read_field(read, kReadPending))) {
            refuse_resume("Thread " + vp::repr_text(thread_id) +
                          " has nothing pending to resume: it holds no run, or its run has ended. Check the thread_id, "
                          "or call invoke to start a run, and retry.");
        }
        if (a["value"].is_none() && vp::truthy(questions)) {
            refuse_resume("resume needs a value for the pending interrupt: None cannot be handed to it. Pass the value "
                          "to resume with, or call invoke(None, thread_id=...) to continue without one, and retry.");
        }
    }
    vp::Local initial_state = a["value"].is_none() ? py::object(py::none()) : resume_command(a["value"], questions);
    if (read.is_none()) {
        py::object run = invoke_to_resume(a["self"], initial_state, thread_id, a);
        co_return co_await run;
    }
    vp::Local saver = saver_handing_on(read_field(read, kReadSaver), read_field(read, kReadSaved), thread_id);
    vp::Coro running = run_with_saver(a["self"], saver, invoke_to_resume(a["self"], initial_state, thread_id, a));
    co_return co_await std::move(running);
}

}  // namespace

void add_resume_members(vp::ClassBuilder &pipeline) {
    const vp::TypeNames types = member_types();
    pipeline
        .def_async("resume",
                   vp::Signature("self, thread_id, value, config=None, context=None, interrupt_before=None, "
                                 "interrupt_after=None")
                       .annotate("thread_id", types("str"))
                       .annotate("config", types("Mapping[str, Any] | None"))
                       .annotate("interrupt_before", types("Sequence[str] | None"))
                       .annotate("interrupt_after", types("Sequence[str] | None"))
                       .returns(types("dict[str, Any]")),
                   resume, {.doc = "Continue a thread's interrupted run, handing `value` to the pending interrupt."})
        .def_async("_check_pending_steps", "self, thread_id", check_pending_steps,
                   {.doc = "Refuses a thread, or a nested one below it, that waits at steps its pipeline does not "
                           "have."});
}

}  // namespace vorl::pipeline
