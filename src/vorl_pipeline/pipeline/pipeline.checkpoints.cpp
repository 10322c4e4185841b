// Pipeline members: the checkpoint state operations (read, update, resume, list and fork a thread's state).
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"

namespace vorl::pipeline {
namespace {

void ensure_checkpointer(py::handle self, py::handle feature) {
    if (self.attr("checkpointer").is_none()) {
        refuse("No checkpointer is attached to this pipeline. Provide a checkpointer to enable " +
               std::string(py::str(feature)) + ".");
    }
}

vp::Coro get_state(py::object self, py::object thread_id) {
    self.attr("_ensure_checkpointer")("get_state");
    py::object config = self.attr("_create_thread_config")(thread_id);
    py::object app = self.attr("_ensure_app_compiled")();
    py::object run = app.attr("aget_state")(config);
    co_return co_await run;
}

vp::Coro update_state(py::object self, py::object thread_id, py::object values, py::object as_node,
                      py::object task_id) {
    self.attr("_ensure_checkpointer")("update_state");
    py::object config = self.attr("_create_thread_config")(thread_id);
    py::object app = self.attr("_ensure_app_compiled")();
    py::object run = app.attr("aupdate_state")(config, py::arg("values") = values, py::arg("as_node") = as_node,
                                               py::arg("task_id") = task_id);
    py::object written = co_await run;
    co_return public_run_config(written);
}

vp::Coro resume(vp::Args a) {
    const py::object &self = a["self"];
    self.attr("_ensure_checkpointer")("resume");
    py::object thread_id = self.attr("_create_thread_config")(a["thread_id"])["configurable"]["thread_id"];
    py::object run = self.attr("invoke")(command_type()(py::arg("resume") = a["value"]), py::arg("config") = a["config"],
                                         py::arg("thread_id") = thread_id, py::arg("context") = a["context"],
                                         py::arg("interrupt_before") = a["interrupt_before"],
                                         py::arg("interrupt_after") = a["interrupt_after"]);
    co_return co_await run;
}

py::object get_state_history(py::handle self, py::handle thread_id, py::handle limit, py::handle history_filter,
                             py::handle before) {
    self.attr("_ensure_checkpointer")("get_state_history");
    py::object config = self.attr("_create_thread_config")(thread_id);
    if (!limit.is_none() && PyObject_RichCompareBool(limit.ptr(), py::int_(0).ptr(), Py_LE) != 0) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        refuse("Limit must be a positive integer. Pass a limit greater than zero and retry.");
    }
    py::object app = self.attr("_ensure_app_compiled")();
    return app.attr("aget_state_history")(config, py::arg("filter") = history_filter, py::arg("before") = before,
                                          py::arg("limit") = limit);
}

py::object fork_from(py::handle self, py::handle thread_id, py::handle checkpoint_id, py::handle values,
                     py::handle checkpoint_ns, py::handle as_node) {
    if (self.attr("checkpointer").is_none()) {
        refuse("Cannot fork_from without a checkpointer. Please provide a checkpointer when initializing the "
               "pipeline.");
    }
    py::dict configurable;
    configurable["thread_id"] = required_thread_id(thread_id);
    configurable["checkpoint_id"] = checkpoint_id;
    configurable["checkpoint_ns"] = checkpoint_ns;
    py::dict config;
    config["configurable"] = configurable;
    py::object app = self.attr("_ensure_app_compiled")();
    // Through the async update, so savers that offer only async access fork too; syncify runs it on a
    // loop of its own, never on the caller's running loop.
    py::object update = VP_IMPORT("vorl_core.concurrency", "syncify")(app.attr("aupdate_state"));
    return public_run_config(update(config, py::arg("values") = values, py::arg("as_node") = as_node));
}

}  // namespace

void add_checkpoint_members(vp::ClassBuilder &pipeline) {
    pipeline
        .def_async("get_state", "self, thread_id", get_state, {.doc = "The latest checkpointed snapshot of a thread."})
        .def_async("update_state", "self, thread_id, values, as_node=None, task_id=None", update_state,
                   {.doc = "Write `values` into a thread's state as if `as_node` had; returns the new checkpoint's "
                           "configuration."})
        .def_async("resume",
                   "self, thread_id, value, config=None, context=None, interrupt_before=None, interrupt_after=None",
                   resume, {.doc = "Continue a thread's interrupted run, handing `value` to the pending interrupt."})
        .def("get_state_history", "self, thread_id, limit=None, history_filter=None, before=None", get_state_history,
             {.doc = "An asynchronous iterator over a thread's snapshots, newest first."})
        .def("fork_from", "self, thread_id, checkpoint_id, values, checkpoint_ns='', as_node=None", fork_from,
             {.doc = "Branch a thread from a past checkpoint with `values` written; pass the returned configuration "
                     "to `invoke(None, config)` to continue from there."})
        .def("_ensure_checkpointer", "self, feature", ensure_checkpointer);
}

}  // namespace vorl::pipeline
