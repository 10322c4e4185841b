// SubgraphStep's nesting: what a run of the nested pipeline is lent (the parent run's saver, when it has no saver of
// its own) and the name it derives its thread from.
#include "vorl_pipeline/steps/lent_checkpointer.hpp"
#include "vorl_pipeline/steps/nested_calls.hpp"
#include "vorl_pipeline/steps/subgraph_step.parts.hpp"
#include "vorl_pipeline/utils/langgraph_internals.hpp"

#include <string>

namespace vorl::steps::subgraph {
namespace {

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

// The name this call of the step keeps its checkpoints under, below the parent task's namespace (see
// nested_calls.hpp).
std::string call_scope(py::handle self, py::handle configurable) {
    py::object name = checkpoint_name(self);
    py::object scratchpad = entry_or_none(configurable, VP_STR(vorl::langgraph::kScratchpadKey));
    if (scratchpad.is_none()) {
        return py::str(name).cast<std::string>();
    }
    return counted_call(calls_in_task(scratchpad), name);
}

// The saver the nested run is lent: the parent run's saver seen from the parent task's namespace, when the nested
// pipeline has no saver of its own (`saverless`), so its checkpoints last as long as the parent's whatever stops
// it (an interrupt step, or the graph library's interrupt() called by one of its steps). None outside a graph task
// that lends a saver.
py::object saver_to_lend(py::handle self, py::handle config, bool saverless) {
    if (!saverless) {
        return py::none();
    }
    py::object configurable = run_configurable(config);
    if (configurable.is_none()) {
        return py::none();
    }
    py::object parent = entry_or_none(configurable, VP_STR(vorl::langgraph::kCheckpointerKey));
    py::object task_ns = entry_or_none(configurable, VP_STR("checkpoint_ns"));
    if (parent.is_none() || !PyUnicode_Check(task_ns.ptr()) || !vp::truthy(task_ns)) {
        return py::none();
    }
    // several subgraph steps may run in one task (a squashed parallel step), and one step several times (a loop
    // inside it): each call has its own namespace
    std::string ns = py::str(task_ns).cast<std::string>() + "|" + call_scope(self, configurable);
    // (a saver an enclosing nested run was lent maps this namespace below its own)
    return VP_IMPORT(kModule, "_TaskScopedSaver")(parent, py::str(ns));
}

// The name a nested pipeline derives its thread from: the step's name, or, when it has a saver of its own (not
// `saverless`), for a later call of the step in one graph task or a call in a squashed branch, the call's own name,
// so that no two calls share a thread.
py::object own_thread_call(py::handle self, py::handle config, bool saverless) {
    if (saverless) {
        return self.attr(VP_STR("name"));
    }
    py::object configurable = run_configurable(config);
    return configurable.is_none() ? self.attr(VP_STR("name")) : py::str(call_scope(self, configurable));
}

// The nesting variables of the pipeline module.
py::handle nesting_step_var() { return VP_IMPORT("vorl_pipeline.pipeline.pipeline", "_NESTING_STEP"); }
py::handle lent_checkpointer_var() { return VP_IMPORT("vorl_pipeline.pipeline.pipeline", "_LENT_CHECKPOINTER"); }

}  // namespace

py::object checkpoint_name(py::handle self) {
    py::object lasting = py::getattr(self, VP_STR("_checkpoint_name"), py::none());
    return lasting.is_none() ? self.attr(VP_STR("name")) : lasting;
}

NestedRunValue::~NestedRunValue() {
    if (!token_ || !vp::thread_state_attached()) {
        return;
    }
    try {
        vp::reset_context_var(var_, token_);
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable("resetting a nested run's context variable");
    }
}

NestedRunScope::NestedRunScope(py::handle call, py::handle subgraph, py::handle config)
    : saverless_(has_no_saver_of_its_own(subgraph)), lent_saver_(saver_to_lend(call, config, saverless_)),
      nesting_step_(nesting_step_var(), own_thread_call(call, config, saverless_)),
      lending_(lent_checkpointer_var(),
               lends() ? lent_checkpointer_record(subgraph, lent_saver_) : py::object(py::none())) {}

}  // namespace vorl::steps::subgraph
