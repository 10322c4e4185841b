// SubgraphStep members: the step's run of its nested pipeline in the parent's task, and the check of a
// nested thread before the parent resumes it.
#include "vorl_pipeline/steps/asking_turn.hpp"
#include "vorl_pipeline/steps/subgraph_step.parts.hpp"
#include "vorl_pipeline/utils/langgraph_internals.hpp"

namespace vorl::steps::subgraph {
namespace {

// What the nested pipeline gets: the whole state, or the inputs its input map resolves (those found).
py::object nested_input(py::handle self, py::handle state, py::handle context_dict) {
    py::object state_dict = state_view(state);
    if (!vp::truthy(self.attr(VP_STR("input_map")))) {
        return state_dict;
    }
    return self.attr(VP_STR("_prepare_inputs_from_dicts"))(state_dict, context_dict, py::arg("safe") = true);
}

Coro execute(py::object self, py::object state, py::object runtime, py::object config) {
    vp::Local context_dict = context_view(runtime);
    vp::Local input_data = nested_input(self, state, context_dict);
    vp::Local subgraph = self.attr(VP_STR("subgraph"));
    vp::Local result, start;
    {
        const NestedRunScope nested(self, subgraph, config);
        vp::Local thread_id = parent_thread_id(config);
        Coro running =
            run_nested(subgraph, input_data, context_dict, thread_id, nested.lent_saver(), config, py::none());
        result = co_await std::move(running);
        start = input_data;
        if (!nested.lends() && may_keep_interrupts(subgraph, false)) {  // read while the nested run's thread is current
            Coro starting = run_start_state(subgraph, thread_id, input_data, reduced_nested_keys(self, result));
            start = co_await std::move(starting);
        }
    }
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
    configurable[VP_STR(vorl::langgraph::kCheckpointerKey)] = saver;
    return py::dict(py::arg("configurable") = configurable);
}

// The names the call of the step `self` that the parent's pending task runs first after the gatherings `prefix`
// names ("<parallel step>[<branch>]/" each) goes by, as a call the task makes while it runs (nested_calls.hpp).
py::object pending_call(py::handle self, py::handle prefix) {
    if (!vp::truthy(prefix)) {
        return py::reinterpret_borrow<py::object>(self);
    }
    return VP_IMPORT("types", "SimpleNamespace")(py::arg("name") = py::str(prefix) + py::str(checkpoint_name(self)));
}

// The run configuration a nested run reads its graph node from while the parent's task in `node` runs it.
py::dict node_run_config(py::handle node) {
    py::dict metadata;
    metadata[VP_STR("langgraph_node")] = node;
    return py::dict(py::arg("metadata") = metadata);
}

// Refuses, before the parent resumes, a nested thread that waits at steps the nested pipeline does not have, and
// the threads nested below it: the parent's pending task `task_ns` in `node` on `thread_id`, kept in `saver`,
// addresses the nested thread as its first call of the step after the gatherings `call_prefix` names would.
Coro check_nested_pending(py::object self, py::object thread_id, py::object task_ns, py::object saver, py::object node,
                          py::object call_prefix) {
    vp::Local subgraph = self.attr(VP_STR("subgraph"));
    if (!py::hasattr(subgraph, "_check_pending_steps")) {
        co_return py::none();
    }
    vp::Local call = pending_call(self, call_prefix);
    const NestedRunScope nested(call, subgraph, pending_task_config(thread_id, task_ns, saver));
    // a thread of the nested pipeline's own saver is named after the node that runs it
    const NestedRunValue in_node(run_config_var(), node.is_none() || nested.lends() ? vp::context_value(run_config_var())
                                                                                    : py::object(node_run_config(node)));
    py::object checking =
        subgraph.attr(VP_STR("_check_pending_steps"))(subgraph.attr(VP_STR("_subgraph_thread_id"))(thread_id));
    co_await checking;
    co_return py::none();
}

}  // namespace

void add_execution_members(vp::ClassBuilder &step) {
    step.def_async("execute", "self, state, runtime, config=None", execute)
        .def_async("_check_nested_pending", "self, thread_id, task_ns, saver, node=None, call_prefix=''",
                   check_nested_pending,
                   {.doc = "Refuses a nested thread that holds nothing the nested pipeline can resume."});
}

}  // namespace vorl::steps::subgraph
