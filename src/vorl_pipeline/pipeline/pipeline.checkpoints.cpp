// Pipeline members: the checkpointer, and the checkpoint state operations (read, update, resume, list and fork a
// thread's state).
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"
#include "vorl_pipeline/utils/langgraph_internals.hpp"
#include "vorl_pipeline/utils/optional_extras.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace vorl::pipeline {
namespace {

// ---- the checkpointer ----------------------------------------------------------------------------------
//
// A pipeline whose interrupts need a saver and that was given none gets an InMemorySaver made for it, kept
// aside (`_provisioned_checkpointer`, never one of the caller's). It becomes the pipeline's checkpointer, with
// the warning, once the pipeline is used on its own: its saver read, or its graph built or run, outside a run
// that lends it the parent's saver. A nested pipeline keeps its checkpoints in the saver lent to it, and reports
// that one while it runs.

py::object checkpointer_property(py::handle self) {
    if (py::object lent = lent_checkpointer(self)) {
        return lent;
    }
    adopt_provisioned_checkpointer(self);
    return VP_FIELD(self, "_checkpointer");
}

void set_checkpointer(py::handle self, py::handle value) {
    self.attr("_checkpointer") = normalize_checkpointer(value);
    if (!self.attr("_checkpointer").is(self.attr("_provisioned_checkpointer"))) {
        self.attr("_provisioned_checkpointer") = py::none();
    }
    self.attr(VP_STR("_invalidate_graph"))();
}

// ---- a subclass's own `checkpointer` property ---------------------------------------------------------
//
// Its value may change between runs (a saver per tenant, per test). A build notes what the property gave and the
// saver made of it in `_property_saver`; each use of the compiled graph that finds the property giving another
// object builds again. A data store is wrapped as the constructor wraps one, once while the property gives it.

// The saver noted for the last build, while the property still gives `given`; null otherwise.
py::object noted_property_saver(py::handle self, py::handle given) {
    py::object noted = py::getattr(self, VP_STR("_property_saver"), py::none());  // set by the first build
    if (PyTuple_Check(noted.ptr()) && PyTuple_GET_ITEM(noted.ptr(), 0) == given.ptr()) {
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(noted.ptr(), 1));
    }
    return py::object();
}

// What the property gives, as a saver: the noted one, else it normalised as the constructor's argument.
py::object property_saver(py::handle self, py::handle given) {
    py::object noted = noted_property_saver(self, given);
    return noted ? noted : normalize_checkpointer(given);
}

void auto_provision_checkpointer(py::handle self) {
    if (!self.attr("_checkpointer").is_none() || !self.attr("_provisioned_checkpointer").is_none()) {
        return;
    }
    if (vp::truthy(self.attr("interrupt_before")) || vp::truthy(self.attr("interrupt_after")) ||
        has_interrupt_step(self)) {
        self.attr("_provisioned_checkpointer") = VP_IMPORT("langgraph.checkpoint.memory", "InMemorySaver")();
    }
}

// ---- the checkpoint state operations -------------------------------------------------------------------

void ensure_checkpointer(py::handle self, py::handle feature) {
    if (checkpointer_of(self).is_none()) {
        refuse("No checkpointer is attached to this pipeline. Provide a checkpointer to enable " +
               std::string(py::str(feature)) + ".");
    }
}

// The compiled graph's read of a thread's latest snapshot, once the pipeline can give one.
py::object start_get_state(py::handle self, py::handle thread_id) {
    self.attr("_ensure_checkpointer")("get_state");
    py::object config = self.attr("_create_thread_config")(thread_id);
    return self.attr("_ensure_app_compiled")().attr("aget_state")(config);
}

vp::Coro get_state(py::object self, py::object thread_id) {
    py::object run = start_get_state(self, thread_id);
    co_return co_await run;
}

// The compiled graph's write into a thread's state, once the arguments are checked.
py::object start_update_state(py::handle self, py::handle thread_id, py::handle values, py::handle as_node,
                              py::handle task_id) {
    self.attr("_ensure_checkpointer")("update_state");
    py::object config = self.attr("_create_thread_config")(thread_id);
    check_state_values(values);
    check_optional_text("as_node", as_node);
    check_optional_text("task_id", task_id);
    return self.attr("_ensure_app_compiled")().attr("aupdate_state")(
        config, py::arg("values") = values, py::arg("as_node") = as_node, py::arg("task_id") = task_id);
}

vp::Coro update_state(py::object self, py::object thread_id, py::object values, py::object as_node,
                      py::object task_id) {
    py::object run = start_update_state(self, thread_id, values, as_node, task_id);
    py::object written = co_await run;
    co_return public_run_config(written);
}

// The thread id `resume` continues, checked and trimmed.
py::object resumed_thread_id(py::handle self, py::handle thread_id) {
    self.attr("_ensure_checkpointer")("resume");
    return self.attr("_create_thread_config")(thread_id)["configurable"]["thread_id"];
}

py::object invoke_to_resume(py::handle self, py::handle initial_state, py::handle thread_id, const vp::Args &a) {
    return self.attr("invoke")(initial_state, py::arg("config") = a["config"], py::arg("thread_id") = thread_id,
                               py::arg("context") = a["context"], py::arg("interrupt_before") = a["interrupt_before"],
                               py::arg("interrupt_after") = a["interrupt_after"]);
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

// Refuses a resume of a thread that waits at nodes `app` does not have (steps named anew in another process);
// `saved` is its latest checkpoint tuple, or None.
void refuse_unknown_pending(py::handle app, py::handle thread_id, py::handle saved) {
    py::list unknown = saved.is_none() ? py::list() : unknown_pending_nodes(saved, app.attr("nodes"));
    if (!unknown.empty()) {
        refuse("Thread " + vp::repr_text(thread_id) + " waits at steps this pipeline does not have: " +
               vorl::steps::quoted_list(unknown) +
               ". Nothing was resumed. Resume it with the pipeline that ran it (name interrupt and pause steps with "
               "name=... when the checkpointer outlives the process), and retry.");
    }
}

// The saver a thread of the pipeline is kept in: the one lent to its run in progress, else its graph's.
py::object thread_saver(py::handle self, py::handle app) {
    py::object lent = lent_checkpointer(self);
    return lent ? lent : py::object(app.attr("checkpointer"));
}

// The step of the pipeline's graph a pending task runs, when it runs a nested pipeline, else None.
py::object nesting_step_of(py::handle self, py::handle task) {
    py::object node = task.attr("name");
    std::vector<py::object> pending{py::list(steps_of(self))};
    while (!pending.empty()) {
        py::object steps = std::move(pending.back());
        pending.pop_back();
        for (py::handle step : steps) {
            if (py::hasattr(step, "_check_nested_pending") && node.equal(step.attr("name"))) {
                return py::reinterpret_borrow<py::object>(step);
            }
            if (py::object children = child_steps(step)) {
                pending.push_back(std::move(children));
            }
        }
    }
    return py::none();
}

// Refuses a thread, and the nested threads its pending nested pipeline steps keep, that waits at steps the
// pipeline running it does not have; gives the thread's latest snapshot.
vp::Coro check_pending_steps(py::object self, py::object thread_id) {
    vp::Local app = self.attr("_ensure_app_compiled")();
    vp::Local config = thread_config(self, thread_id);
    vp::Local saver = thread_saver(self, app);
    if (saver.is_none()) {
        co_return py::none();
    }
    vp::Local saving = saver.attr("aget_tuple")(config);
    vp::Local saved = co_await saving;
    refuse_unknown_pending(app, thread_id, saved);
    vp::Local reading = app.attr("aget_state")(config);
    vp::Local snapshot = co_await reading;
    vp::Local tasks = py::tuple(snapshot.attr("tasks"));
    for (size_t i = 0; i < py::len(tasks); ++i) {
        vp::Local task = tasks[py::int_(i)];
        vp::Local step = nesting_step_of(self, task);
        if (!step.is_none()) {
            // (the namespace the graph library gives a task of a root graph)
            vp::Local checking = step.attr("_check_nested_pending")(
                thread_id, py::str(task.attr("name")) + py::str(":") + py::str(task.attr("id")), saver);
            co_await checking;
        }
    }
    co_return snapshot;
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

// What `resume` hands the graph: the answer to the one pending question under its id, else `value` as it is.
py::object resume_command(py::handle value, py::handle snapshot) {
    py::object answer = py::reinterpret_borrow<py::object>(value);
    if (!snapshot.is_none()) {
        py::tuple questions(snapshot.attr("interrupts"));
        if (py::len(questions) == 1 && !is_answer_map(value, questions[py::int_(0)].attr("id"))) {
            answer = vorl::steps::answer_by_id(questions[py::int_(0)], value);
        }
    }
    return command_type()(py::arg("resume") = answer);
}

// Resuming with None: the graph library cannot hand None to a pending interrupt (and fails on a command that
// carries nothing), so a thread waiting at an interrupt is refused, and a thread stopped otherwise (a crash, a
// cancellation) goes on from where it stopped. Nothing runs, and nothing is written, unless the thread waits at
// nodes of this graph.
vp::Coro resume(vp::Args a) {
    vp::Local thread_id = resumed_thread_id(a["self"], a["thread_id"]);
    vp::Local snapshot = py::none();
    if (py::len(steps_of(a["self"])) > 0) {
        vp::Coro checking = check_pending_steps(a["self"], thread_id);
        snapshot = co_await std::move(checking);
        if (py::len(snapshot.attr("next")) == 0) {
            refuse("Thread " + vp::repr_text(thread_id) +
                   " has nothing pending to resume: it holds no run, or its run has ended. Check the thread_id, or "
                   "call invoke to start a run, and retry.");
        }
        if (a["value"].is_none() && vp::truthy(snapshot.attr("interrupts"))) {
            refuse("resume needs a value for the pending interrupt: None cannot be handed to it. Pass the value to "
                   "resume with, or call invoke(None, thread_id=...) to continue without one, and retry.");
        }
    }
    vp::Local initial_state = a["value"].is_none() ? py::object(py::none()) : resume_command(a["value"], snapshot);
    py::object run = invoke_to_resume(a["self"], initial_state, thread_id, a);
    co_return co_await run;
}

py::object get_state_history(py::handle self, py::handle thread_id, py::handle limit, py::handle history_filter,
                             py::handle before) {
    self.attr("_ensure_checkpointer")("get_state_history");
    py::object config = self.attr("_create_thread_config")(thread_id);
    if (!limit.is_none()) {
        if (!PyLong_Check(limit.ptr()) || PyBool_Check(limit.ptr())) {
            arguments::refuse(type_error(), "limit", "a positive integer or None", limit);
        }
        if (PyObject_RichCompareBool(limit.ptr(), py::int_(0).ptr(), Py_LE) == 1) {
            refuse("Limit must be a positive integer. Pass a limit greater than zero and retry.");
        }
    }
    check_optional_dict("history_filter", history_filter);
    check_optional_dict("before", before);
    py::object app = self.attr("_ensure_app_compiled")();
    return app.attr("aget_state_history")(config, py::arg("filter") = history_filter, py::arg("before") = before,
                                          py::arg("limit") = limit);
}

// The configuration of the checkpoint a fork branches from, once the pipeline can fork.
py::dict fork_config(py::handle self, py::handle thread_id, py::handle checkpoint_id, py::handle values,
                     py::handle checkpoint_ns, py::handle as_node) {
    if (checkpointer_of(self).is_none()) {
        refuse("Cannot fork_from without a checkpointer. Please provide a checkpointer when initializing the "
               "pipeline.");
    }
    py::dict configurable;
    configurable["thread_id"] = required_thread_id(thread_id);
    for (auto [argument, value] : {std::pair{"checkpoint_id", checkpoint_id}, std::pair{"checkpoint_ns", checkpoint_ns}}) {
        if (!PyUnicode_Check(value.ptr())) {
            arguments::refuse(type_error(), argument, "a string", value);
        }
        configurable[argument] = value;
    }
    check_state_values(values);
    check_optional_text("as_node", as_node);
    py::dict config;
    config["configurable"] = configurable;
    return config;
}

vp::Coro afork_from(py::object self, py::object thread_id, py::object checkpoint_id, py::object values,
                    py::object checkpoint_ns, py::object as_node) {
    py::object run = self.attr("_ensure_app_compiled")().attr("aupdate_state")(
        fork_config(self, thread_id, checkpoint_id, values, checkpoint_ns, as_node), py::arg("values") = values,
        py::arg("as_node") = as_node);
    py::object written = co_await run;
    co_return public_run_config(written);
}

bool loop_running_here() { return !vp::call(VP_IMPORT("asyncio", "_get_running_loop")).is_none(); }

[[noreturn]] void refuse_sync_fork(const py::error_already_set *cause) {
    std::string message =
        "fork_from cannot reach this checkpointer synchronously from here: it offers only asynchronous access. "
        "Call `await pipeline.afork_from(...)` instead and retry.";
    if (cause) {
        vp::raise_from(runtime_error(), message, cause->value());
    }
    vp::raise(runtime_error(), message);
}

// The synchronous fork: through the saver's synchronous access where it has one, else through its asynchronous
// access on a loop of its own when no loop runs in this thread; an async-only saver inside a running loop is
// refused (blocking the loop could wait forever on the saver's own work).
py::object fork_from(py::handle self, py::handle thread_id, py::handle checkpoint_id, py::handle values,
                     py::handle checkpoint_ns, py::handle as_node) {
    py::dict config = fork_config(self, thread_id, checkpoint_id, values, checkpoint_ns, as_node);
    py::object saver = checkpointer_as_saver(self);
    const py::object &base = VP_IMPORT("langgraph.checkpoint.base", "BaseCheckpointSaver");
    bool synchronous = !py::type::handle_of(saver).attr("get_tuple").is(base.attr("get_tuple"));
    py::object app = self.attr("_ensure_app_compiled")();
    if (synchronous) {
        try {
            return public_run_config(
                app.attr("update_state")(config, py::arg("values") = values, py::arg("as_node") = as_node));
        } catch (py::error_already_set &e) {
            if (!e.matches(VP_IMPORT("asyncio", "InvalidStateError").ptr())) {
                throw;
            }
            refuse_sync_fork(&e);  // an async saver called on its own loop's thread
        }
    }
    if (loop_running_here()) {
        refuse_sync_fork(nullptr);
    }
    py::object forking = self.attr("afork_from")(thread_id, checkpoint_id, values, checkpoint_ns, as_node);
    return VP_IMPORT("asyncio", "run")(forking);
}

}  // namespace

py::object normalize_checkpointer(py::handle checkpointer) {
    if (checkpointer.is_none()) {
        return py::none();
    }
    // Graph-library savers need no optional installation; only a data store does.
    if (vp::isinstance(checkpointer, VP_IMPORT("langgraph.checkpoint.base", "BaseCheckpointSaver"))) {
        return py::reinterpret_borrow<py::object>(checkpointer);
    }
    vorl::extras::with_extra("datastore", [] {
        VP_IMPORT("vorl_core.utils.imports", "check_optional_packages")("vorl_datastore", py::arg("extras") = "datastore");
    });
    if (vp::isinstance(checkpointer, VP_IMPORT("vorl_datastore.data_store.base", "BaseDataStore"))) {
        return VP_IMPORT("vorl_pipeline.pipeline.checkpoint", "DataStoreSaver")(py::arg("data_store") = checkpointer);
    }
    arguments::refuse(type_error(), "checkpointer", "a LangGraph checkpoint saver, a data store or None", checkpointer);
}

void adopt_provisioned_checkpointer(py::handle self) {
    if (!VP_FIELD(self, "_checkpointer").is_none()) {
        return;
    }
    py::object provisioned = VP_FIELD(self, "_provisioned_checkpointer");
    if (provisioned.is_none() || lent_checkpointer(self) || !subclass_checkpointer(self).is_none()) {
        return;
    }
    self.attr(VP_STR("_checkpointer")) = provisioned;
    warn(self, "No checkpointer provided but interrupt features are in use. Auto-created an InMemorySaver for "
               "development convenience. For production, provide your own persistent checkpointer.");
}

// The saver the graph is compiled with: the one a subclass's `checkpointer` property gives, else the pipeline's
// own, else the one made for it (a saver lent to a run takes its place in that run).
py::object own_checkpointer(py::handle self) {
    py::object replaced = note_property_saver(self);
    if (!replaced.is_none()) {
        return replaced;
    }
    adopt_provisioned_checkpointer(self);
    py::object own = self.attr(VP_STR("_checkpointer"));
    return own.is_none() ? self.attr(VP_STR("_provisioned_checkpointer")) : own;
}

py::object subclass_checkpointer(py::handle self) {
    return resolves_to_base(self, Member::checkpointer) ? py::object(py::none()) : self.attr(VP_STR("checkpointer"));
}

py::object checkpointer_of(py::handle self) {
    if (resolves_to_base(self, Member::checkpointer)) {
        return checkpointer_property(self);
    }
    py::object given = self.attr(VP_STR("checkpointer"));
    py::object lent = given.is_none() ? lent_checkpointer(self) : py::object();
    return lent ? lent : given;
}

py::object note_property_saver(py::handle self) {
    if (resolves_to_base(self, Member::checkpointer)) {
        return py::none();
    }
    py::object given = self.attr(VP_STR("checkpointer"));
    py::object saver = property_saver(self, given);
    self.attr(VP_STR("_property_saver")) = py::make_tuple(given, saver);
    return saver;
}

void drop_build_if_property_saver_changed(py::handle self) {
    if (!resolves_to_base(self, Member::checkpointer) &&
        !noted_property_saver(self, self.attr(VP_STR("checkpointer")))) {
        drop_build(self);
    }
}

py::object checkpointer_as_saver(py::handle self) {
    py::object given = checkpointer_of(self);
    return resolves_to_base(self, Member::checkpointer) ? given : property_saver(self, given);
}

void add_checkpoint_members(vp::ClassBuilder &pipeline) {
    const vp::TypeNames types = member_types();
    const vp::Signature fork_signature =
        vp::Signature("self, thread_id, checkpoint_id, values, checkpoint_ns='', as_node=None")
            .annotate("thread_id", types("str"))
            .annotate("checkpoint_id", types("str"))
            .annotate("values", types("Mapping[str, Any] | None"))
            .annotate("checkpoint_ns", types("str"))
            .annotate("as_node", types("str | None"))
            .returns(types("dict[str, Any]"));
    pipeline.def_property("checkpointer", checkpointer_property, set_checkpointer,
                          {.doc = "The saver the pipeline keeps its checkpoints in; inside a nested run, the one its "
                                  "parent lends it."})
        .def_staticmethod("_normalize_checkpointer", "checkpointer", normalize_checkpointer)
        .def("_auto_provision_checkpointer", "self", auto_provision_checkpointer)
        .def_async("get_state",
                   vp::Signature("self, thread_id").annotate("thread_id", types("str")).returns(types("StateSnapshot")),
                   get_state, {.doc = "The latest checkpointed snapshot of a thread."})
        .def_async("update_state",
                   vp::Signature("self, thread_id, values, as_node=None, task_id=None")
                       .annotate("thread_id", types("str"))
                       .annotate("values", types("Mapping[str, Any] | None"))
                       .annotate("as_node", types("str | None"))
                       .annotate("task_id", types("str | None"))
                       .returns(types("dict[str, Any]")),
                   update_state,
                   {.doc = "Write `values` into a thread's state as if `as_node` had; returns the new checkpoint's "
                           "configuration."})
        .def_async("resume",
                   vp::Signature("self, thread_id, value, config=None, context=None, interrupt_before=None, "
                                 "interrupt_after=None")
                       .annotate("thread_id", types("str"))
                       .annotate("config", types("Mapping[str, Any] | None"))
                       .annotate("interrupt_before", types("Sequence[str] | None"))
                       .annotate("interrupt_after", types("Sequence[str] | None"))
                       .returns(types("dict[str, Any]")),
                   resume, {.doc = "Continue a thread's interrupted run, handing `value` to the pending interrupt."})
        .def("get_state_history",
             vp::Signature("self, thread_id, limit=None, history_filter=None, before=None")
                 .annotate("thread_id", types("str"))
                 .annotate("limit", types("int | None"))
                 .annotate("history_filter", types("Mapping[str, Any] | None"))
                 .annotate("before", types("Mapping[str, Any] | None"))
                 .returns(types("AsyncIterator[StateSnapshot]")),
             get_state_history,
             {.doc = "An asynchronous iterator over a thread's snapshots, newest first."})
        .def("fork_from", fork_signature, fork_from,
             {.doc = "Branch a thread from a past checkpoint with `values` written; pass the returned configuration "
                     "to `invoke(None, config)` to continue from there. Inside a running event loop with a "
                     "checkpointer that offers only asynchronous access, use `afork_from`."})
        .def_async("afork_from", fork_signature, afork_from,
                   {.doc = "The asynchronous fork_from, for every checkpointer."})
        .def_async("_check_pending_steps", "self, thread_id", check_pending_steps,
                   {.doc = "Refuses a thread, or a nested one below it, that waits at steps its pipeline does not "
                           "have; gives the thread's latest snapshot."})
        .def("_ensure_checkpointer", "self, feature", ensure_checkpointer);
}

}  // namespace vorl::pipeline
