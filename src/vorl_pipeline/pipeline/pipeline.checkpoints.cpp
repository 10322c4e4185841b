// Pipeline members: the checkpoint state operations that read and update a thread's state.
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"

namespace vorl::pipeline {
namespace {

// ---- the checkpoint state operations -------------------------------------------------------------------

void ensure_checkpointer(py::handle self, py::handle feature) {
    if (checkpointer_of(self).is_none()) {
        refuse("No checkpointer is attached to this pipeline. Provide a checkpointer to enable " +
               std::string(py::str(feature)) + ".");
    }
}

// The compiled graph's read of a thread's latest snapshot, once the pipeline can give one.
py::object start_get_state(py::handle self, py::handle thread_id) {
    vp::call_method(self, VP_STR("_ensure_checkpointer"), VP_STR("get_state"));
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
    vp::call_method(self, VP_STR("_ensure_checkpointer"), VP_STR("update_state"));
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

}  // namespace

void add_checkpoint_members(vp::ClassBuilder &pipeline) {
    const vp::TypeNames types = member_types();
    pipeline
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
        .def("_ensure_checkpointer", "self, feature", ensure_checkpointer);
}

}  // namespace vorl::pipeline
