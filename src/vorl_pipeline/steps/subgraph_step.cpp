// SubgraphStep: runs another pipeline as one step and maps chosen keys of its final state back.
#include "native/bridge.hpp"
#include "vorl_pipeline/steps/step_support.hpp"

#include <string>
#include <vector>

namespace {
namespace py = pybind11;
using vp::Args;
using vp::Coro;

// The text shape of a step's error context: "Error in <Type> '<name>'" (also with a colon after the
// type, or double quotes).
constexpr const char *kErrorStepPattern = R"((?:Error in \w+:? [\"']([^'\"]+)[\"']|Error in \w+ '([^']+)'))";

py::handle error_step_pattern;  // the module's _ERROR_STEP_PATTERN, set at import

const py::object &composite_step() { return VP_IMPORT("vorl_pipeline.steps.composite_step", "BaseCompositeStep"); }
const py::object &inputs_mixin() { return VP_IMPORT("vorl_pipeline.utils.has_inputs_mixin", "HasInputsMixin"); }

py::list nested_steps(py::handle self) { return self.attr(VP_STR("subgraph")).attr(VP_STR("steps")); }

void init(Args &a) {
    const py::object &self = a["self"];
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

// The parent run's thread id from the run configuration, or None.
py::object parent_thread_id(py::handle config) {
    if (!vp::truthy(config)) {
        return py::none();
    }
    py::object configurable = config.attr("get")(VP_STR("configurable"));
    if (configurable.is_none()) {
        return py::none();
    }
    return configurable.attr("get")(VP_STR("thread_id"));
}

Coro execute(py::object self, py::object state, py::object runtime, py::object config) {
    py::object state_dict = vorl::steps::state_view(state);
    py::object context_dict = vorl::steps::context_view(runtime);
    py::object input_data = state_dict;
    if (vp::truthy(self.attr(VP_STR("input_map")))) {
        input_data = self.attr(VP_STR("_prepare_inputs_from_dicts"))(state_dict, context_dict, py::arg("safe") = true);
    }
    py::object run = self.attr(VP_STR("subgraph"))
                         .attr(VP_STR("_invoke_as_subgraph"))(input_data, py::arg("context") = context_dict,
                                                              py::arg("thread_id") = parent_thread_id(config));
    py::object result = co_await run;
    co_return self.attr(VP_STR("_get_state_outputs"))(result);
}

void apply_exclusions(py::handle self, py::handle exclusions) {
    py::object name = self.attr(VP_STR("name"));
    self.attr(VP_STR("is_excluded")) = exclusions.attr(VP_STR("is_excluded"))(name);
    py::object child_exclusions = exclusions.attr(VP_STR("get_child_exclusions"))(name);
    for (py::handle step : py::list(self.attr(VP_STR("_get_child_steps"))())) {
        step.attr(VP_STR("apply_exclusions"))(child_exclusions);
    }
}

py::object add_children_to_graph(py::handle self, py::handle, py::handle, py::handle) {
    py::list endpoints;
    endpoints.append(self.attr(VP_STR("name")));
    return endpoints;
}

py::object get_state_outputs(py::handle self, const py::object &state) {
    py::object mapping = self.attr(VP_STR("output_state_map"));
    if (!vp::truthy(mapping)) {
        return state;
    }
    py::object get = state.attr("get");
    py::dict outputs;
    for (py::handle item : mapping.attr("items")()) {
        outputs[item[py::int_(0)]] = get(item[py::int_(1)]);
    }
    return outputs;
}

// ---- failed-step attribution ------------------------------------------------------------------

py::object find_failed_step_in_error_message(py::handle self, py::handle error_message) {
    py::list steps = nested_steps(self);
    for (py::handle match : VP_IMPORT("re", "finditer")(error_step_pattern, error_message)) {
        py::object candidate = match.attr("group")(1);
        if (candidate.is_none()) {
            candidate = match.attr("group")(2);
        }
        if (!vp::truthy(candidate)) {
            continue;
        }
        for (py::handle step : steps) {
            py::object name = step.attr(VP_STR("name"));
            if (name.equal(candidate)) {
                return name;
            }
        }
    }
    return py::none();
}

py::object find_failed_step_in_cause(py::handle self, py::handle exception) {
    py::object cause = exception.attr("__cause__");
    if (cause.is_none()) {
        return py::none();
    }
    return self.attr(VP_STR("_find_failed_step_in_error_message"))(py::str(vp::safe_str(cause, "")));
}

py::object find_failed_step_in_traceback(py::handle self, py::handle exception) {
    py::object pieces = VP_IMPORT("traceback", "format_exception")(py::type::handle_of(exception), exception,
                                                                   exception.attr("__traceback__"));
    return self.attr(VP_STR("_find_failed_step_in_error_message"))(py::str("").attr("join")(pieces));
}

py::object find_failed_step(py::handle self, py::handle exception) {
    py::object found = self.attr(VP_STR("_find_failed_step_in_error_message"))(py::str(vp::safe_str(exception, "")));
    if (found.is_none()) {
        found = self.attr(VP_STR("_find_failed_step_in_cause"))(exception);
    }
    if (found.is_none()) {
        found = self.attr(VP_STR("_find_failed_step_in_traceback"))(exception);
    }
    return found;
}

py::object get_error_context(py::handle self, py::handle exception, py::handle state) {
    py::object failed = self.attr(VP_STR("_find_failed_step"))(exception);
    std::string failed_name = vp::truthy(failed) ? py::str(failed).cast<std::string>() : std::string("unknown");
    return vorl::steps::error_context(self, exception, state, "Failed step: " + failed_name, "subgraph execution");
}

// ---- diagram ------------------------------------------------------------------------------------

py::object get_base_diagram(py::handle self) {
    py::list steps = nested_steps(self);
    std::vector<std::string> names;
    std::vector<bool> included;
    for (py::handle step : steps) {
        names.push_back(py::str(step.attr(VP_STR("name"))).cast<std::string>());
        included.push_back(!vp::truthy(step.attr(VP_STR("is_excluded"))));
    }
    std::string text = py::str(VP_IMPORT("vorl_pipeline.utils.mermaid", "MERMAID_HEADER")).cast<std::string>();
    text += "\nsubgraph " + py::str(self.attr(VP_STR("name"))).cast<std::string>();
    for (size_t i = 0; i < names.size(); ++i) {
        if (included[i]) {
            text += "\n    " + names[i];
        }
    }
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        if (included[i] && included[i + 1]) {
            text += "\n    " + names[i] + " --> " + names[i + 1];
        }
    }
    return py::str(text + "\nend");
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.subgraph_step", false) {
    module.doc() = "The step that runs another pipeline as one step.";
    error_step_pattern = py::str(kErrorStepPattern).release();
    module.attr("_ERROR_STEP_PATTERN") = error_step_pattern;
    vp::ClassBuilder step(module, "SubgraphStep", py::make_tuple(composite_step(), inputs_mixin()));
    step.doc("Runs a nested pipeline as one node: its input comes from the input map (or the whole state), "
             "it shares the run's context and thread id, and the output map picks what of its final state "
             "comes back (all of it without a map). A failure names the nested step that failed.")
        .def("__init__",
             "self, name, subgraph, output_state_map=None, input_map=None, retry_config=None, error_handler=None, "
             "cache=None",
             init)
        .def_property("output_state_keys", output_state_keys)
        .def_async("execute", "self, state, runtime, config=None", execute)
        .def("apply_exclusions", "self, exclusions", apply_exclusions,
             {.doc = "Sets this step's flag and hands the exclusions below its name to the nested steps."})
        .def("_get_child_steps", "self", nested_steps)
        .def("_add_children_to_graph", "self, graph, previous_endpoints, retry_policy", add_children_to_graph)
        .def("_get_state_outputs", "self, state", get_state_outputs)
        .def("_find_failed_step_in_error_message", "self, error_message", find_failed_step_in_error_message)
        .def("_find_failed_step_in_cause", "self, exception", find_failed_step_in_cause)
        .def("_find_failed_step_in_traceback", "self, exception", find_failed_step_in_traceback)
        .def("_find_failed_step", "self, exception", find_failed_step)
        .def("_get_error_context", "self, exception, state", get_error_context)
        .def("_get_base_diagram", "self", get_base_diagram);
    step.build();
}
