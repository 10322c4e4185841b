// SubgraphStep: runs another pipeline as one step and maps chosen keys of its final state back. This file builds the
// class and runs a pipeline invoked in a graph task as the step runs its own; its parts (subgraph_step.<concern>.cpp)
// hold the step's run, the nested run, the parent's answers, the updates handed to the parent, the saver lent to the
// run, the failed-step attribution and the diagram.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/asking_turn.hpp"
#include "vorl_pipeline/steps/step_types.hpp"
#include "vorl_pipeline/steps/subgraph_step.parts.hpp"

namespace vorl::steps::subgraph {
namespace {

// The text shape of a step's error context: "Error in <Type> '<name>'" (also with a colon after the
// type, or double quotes).
constexpr const char *kErrorStepPattern = R"((?:Error in \w+:? [\"']([^'\"]+)[\"']|Error in \w+ '([^']+)'))";

const py::object &composite_step() { return VP_IMPORT("vorl_pipeline.steps.composite_step", "BaseCompositeStep"); }
const py::object &inputs_mixin() { return VP_IMPORT("vorl_pipeline.utils.has_inputs_mixin", "HasInputsMixin"); }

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

// The final state of `subgraph` invoked by code inside the current graph task on no thread of the caller's, run as
// a subgraph step named after it runs a nested pipeline (its call in the task goes by `name`), so that the questions
// it stops at suspend the running pipeline and its resume answers them. `fresh_run(input, thread_id=...)` starts the
// caller's invocation on the nested thread.
Coro run_in_graph_task(py::object subgraph, py::object name, py::object input_data, py::object context_dict,
                       py::object fresh_run) {
    vp::Local config = vp::context_value(run_config_var());
    vp::Local call = VP_IMPORT("types", "SimpleNamespace")(py::arg("name") = name);  // the names the call goes by
    const NestedRunScope nested(call, subgraph, config);
    Coro running = run_nested(subgraph, input_data, context_dict, parent_thread_id(config), nested.lent_saver(), config,
                              fresh_run);
    co_return co_await std::move(running);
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
        if (contains(state, nested_key)) {
            outputs[item[py::int_(0)]] = state[nested_key];
        }
    }
    return outputs;
}

}  // namespace
}  // namespace vorl::steps::subgraph

VP_MODULE("vorl_pipeline.steps.subgraph_step", false) {
    using namespace vorl::steps::subgraph;
    module.doc() = "The step that runs another pipeline as one step.";
    py::str error_step_pattern(kErrorStepPattern);
    module.attr("_ERROR_STEP_PATTERN") = error_step_pattern;
    vp::def_async(module, "_run_in_graph_task", "subgraph, name, input_data, context_dict, fresh_run",
                  run_in_graph_task,
                  {.doc = "A pipeline invoked inside a graph task, run as a subgraph step runs it."});
    module.attr("_LentCheckpointer") = VP_IMPORT("collections", "namedtuple")(
        "_LentCheckpointer", py::make_tuple("pipeline", "saver"), py::arg("module") = kModule);
    const vp::TypeNames types = vorl::steps::step_types();
    vp::ClassBuilder step(module, "SubgraphStep", py::make_tuple(composite_step(), inputs_mixin()));
    step.doc("Runs a nested pipeline as one node: its input comes from the input map (or the whole state), "
             "it shares the run's context and thread id, and the output map picks what of its final state "
             "comes back (all of it without a map). An interrupt inside it suspends the parent run, whose "
             "answer resumes it. A failure names the nested step that failed.")
        .annotate("subgraph", vp::forward_ref("Pipeline", "vorl_pipeline.pipeline.pipeline"))
        .annotate("output_state_map", "dict[str, str] | None")
        .def("__init__",
             vorl::steps::constructor_signature("self, name, subgraph, output_state_map=None, input_map=None, "
                                                "retry_config=None, error_handler=None, cache=None")
                 .annotate("subgraph", vp::forward_ref("Pipeline", "vorl_pipeline.pipeline.pipeline"))
                 .annotate("output_state_map", types("dict[str, str] | None")),
             init)
        .def_property("output_state_keys", output_state_keys);
    add_execution_members(step);
    step.def("apply_exclusions", "self, exclusions", apply_exclusions,
             {.doc = "Sets this step's flag and hands the exclusions below its name to the nested steps, whose "
                     "pipeline builds its graph again."})
        .def("_get_child_steps", "self", [](py::handle self) { return py::object(nested_steps(self)); })
        .def("_add_children_to_graph", "self, graph, previous_endpoints, retry_policy",
             [](py::handle self, py::handle graph, py::handle previous_endpoints, py::handle retry_policy) {
                 return add_children_to_graph(self);
             })
        .def("_get_state_outputs", "self, state", get_state_outputs);
    add_failed_step_members(step, error_step_pattern);
    add_diagram_members(step);
    step.build();
    add_task_scoped_saver(module);
    add_scoped_listing(module);
}
