// Pipeline members: a thread's history, its snapshots listed and a branch forked from one of them.
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"

#include <string>
#include <utility>

namespace vorl::pipeline {
namespace {

// Returns the graph's asynchronous iterator without reading from it. The argument checks therefore
// raise at the call itself, not at the first step of the iteration.
py::object get_state_history(py::handle self, py::handle thread_id, py::handle limit, py::handle history_filter,
                             py::handle before) {
    vp::call_method(self, VP_STR("_ensure_checkpointer"), VP_STR("get_state_history"));
    py::object config = self.attr("_create_thread_config")(thread_id);
    if (!limit.is_none()) {
        // In Python a bool is an int, so without the second test True would pass as a limit of 1.
        if (!PyLong_Check(limit.ptr()) || PyBool_Check(limit.ptr())) {
            arguments::refuse(type_error(), "limit", "a positive integer or None", limit);
        }
        // Compared as Python integers, so a limit too large for a C integer cannot overflow here.
        // 0 and -3 are refused, 1 is accepted.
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
    // Comes ahead of the argument checks, so a pipeline without a checkpointer is told so even
    // when the ids are wrong too.
    if (checkpointer_of(self).is_none()) {
        refuse("Cannot fork_from without a checkpointer. Please provide a checkpointer when initializing the "
               "pipeline.");
    }
    py::dict configurable;
    configurable["thread_id"] = required_thread_id(thread_id);
    // Both entries must be strings, and the refusal names the argument at fault. The result has
    // the shape {"configurable": {"thread_id": ..., "checkpoint_id": ..., "checkpoint_ns": ...}}.
    for (auto [argument, value] :
         {std::pair{"checkpoint_id", checkpoint_id}, std::pair{"checkpoint_ns", checkpoint_ns}}) {
        if (!PyUnicode_Check(value.ptr())) {
            arguments::refuse(type_error(), argument, "a string", value);
        }
        configurable[argument] = value;
    }
    // These two are only checked here. They are not part of the configuration, so the callers pass
    // them to the state update themselves.
    check_state_values(values);
    check_optional_text("as_node", as_node);
    py::dict config;
    config["configurable"] = configurable;
    return config;
}

// The parameters are owned objects, not handles, because the coroutine's frame outlives the call:
// a handle would not keep its argument alive across the await.
vp::Coro afork_from(py::object self, py::object thread_id, py::object checkpoint_id, py::object values,
                    py::object checkpoint_ns, py::object as_node) {
    py::object run = self.attr("_ensure_app_compiled")().attr("aupdate_state")(
        fork_config(self, thread_id, checkpoint_id, values, checkpoint_ns, as_node), py::arg("values") = values,
        py::arg("as_node") = as_node);
    // The update returns the configuration of the checkpoint it wrote, which is what the caller
    // continues from, and not the one it branched from.
    py::object written = co_await run;
    co_return public_run_config(written);
}

// Unlike `asyncio.get_running_loop`, this function returns None instead of raising when no loop
// runs. It looks at the current thread only.
bool loop_running_here() { return !vp::call(VP_IMPORT("asyncio", "_get_running_loop")).is_none(); }

// `cause` is null when the refusal comes from a check and not from a caught error; otherwise the
// error is chained to the one raised here.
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
    // Built first, so wrong arguments are refused before the saver is looked at. The asynchronous
    // route does not use it: afork_from gets the original arguments and builds its own.
    py::dict config = fork_config(self, thread_id, checkpoint_id, values, checkpoint_ns, as_node);
    py::object saver = checkpointer_as_saver(self);
    const py::object &base = VP_IMPORT("langgraph.checkpoint.base", "BaseCheckpointSaver");
    // A saver whose class still has the base's `get_tuple` offers no synchronous reading.
    // InMemorySaver defines its own, so it counts as synchronous. The test reads the class, so an
    // attribute set on the instance makes no difference.
    bool synchronous = !py::type::handle_of(saver).attr("get_tuple").is(base.attr("get_tuple"));
    py::object app = self.attr("_ensure_app_compiled")();
    if (synchronous) {
        try {
            return public_run_config(
                app.attr("update_state")(config, py::arg("values") = values, py::arg("as_node") = as_node));
        } catch (py::error_already_set &e) {
            // Only this error means that the saver was reached in the wrong way. Others, such as a
            // failed write, go to the caller unchanged.
            if (!e.matches(VP_IMPORT("asyncio", "InvalidStateError").ptr())) {
                throw;
            }
            refuse_sync_fork(&e);  // an async saver called on its own loop's thread
        }
    }
    // `asyncio.run` raises inside a running loop, so the check comes before afork_from is called;
    // otherwise its coroutine would be left behind without being awaited.
    if (loop_running_here()) {
        refuse_sync_fork(nullptr);
    }
    // Goes through the attribute, so a replaced afork_from serves the synchronous fork too.
    // `asyncio.run` opens a new loop for it and closes that loop afterwards.
    py::object forking = self.attr("afork_from")(thread_id, checkpoint_id, values, checkpoint_ns, as_node);
    return VP_IMPORT("asyncio", "run")(forking);
}

}  // namespace

void add_history_members(vp::ClassBuilder &pipeline) {
    const vp::TypeNames types = member_types();
    // One signature serves both forks, so their parameters and defaults cannot drift apart;
    // fork_from relies on this when it passes its arguments on by position.
    const vp::Signature fork_signature =
        vp::Signature("self, thread_id, checkpoint_id, values, checkpoint_ns='', as_node=None")
            .annotate("thread_id", types("str"))
            .annotate("checkpoint_id", types("str"))
            .annotate("values", types("Mapping[str, Any] | None"))
            .annotate("checkpoint_ns", types("str"))
            .annotate("as_node", types("str | None"))
            .returns(types("dict[str, Any]"));
    // get_state_history is registered as a plain method although it serves asynchronous callers:
    // it returns the iterator itself, to be used in `async for` without an await before it.
    pipeline
        .def("get_state_history",
             vp::Signature("self, thread_id, limit=None, history_filter=None, before=None")
                 .annotate("thread_id", types("str"))
                 .annotate("limit", types("int | None"))
                 .annotate("history_filter", types("Mapping[str, Any] | None"))
                 .annotate("before", types("Mapping[str, Any] | None"))
                 .returns(types("AsyncIterator[StateSnapshot]")),
             get_state_history, {.doc = "An asynchronous iterator over a thread's snapshots, newest first."})
        .def("fork_from", fork_signature, fork_from,
             {.doc = "Branch a thread from a past checkpoint with `values` written; pass the returned configuration "
                     "to `invoke(None, config)` to continue from there. Inside a running event loop with a "
                     "checkpointer that offers only asynchronous access, use `afork_from`."})
        .def_async("afork_from", fork_signature, afork_from,
                   {.doc = "The asynchronous fork_from, for every checkpointer."});
}

}  // namespace vorl::pipeline
