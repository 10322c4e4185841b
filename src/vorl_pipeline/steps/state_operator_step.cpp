// StateOperatorStep: runs a callable on mapped state values and writes its result back.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/pipeline_step.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/steps/step_types.hpp"
#include "vorl_pipeline/utils/async_utils.hpp"
#include "vorl_pipeline/utils/has_inputs_mixin.hpp"

namespace {
namespace py = pybind11;
using vp::Args;

// Defines a pipeline step that builds one input dictionary from the state and the runtime context,
// calls a user's callable with it, and turns the result into a state update. Construction settles
// the output keys and the input map, which later runs read back from the instance. A run has two
// halves, start_operation and finish_operation, paired in native_execute so that the driver in the
// step support code can wait for the result between them. When a run fails, get_error_context maps
// the inputs again to describe what the operation was given.
const py::object &base_step() { return VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep"); }
const py::object &inputs_mixin() { return VP_IMPORT("vorl_pipeline.utils.has_inputs_mixin", "HasInputsMixin"); }

// Checks the arguments before it sets anything on self, so a refused call leaves no half-built
// step. The None checks come first to give a "Missing" message where check_callable would only
// report a wrong kind of value.
void init(Args &a) {
    const py::object &self = a["self"];
    const py::object &output_state = a["output_state"];
    const py::object &operation = a["operation"];
    const py::object &input_map = a["input_map"];
    if (output_state.is_none()) {
        vp::raise(vorl::errors::value_error(), "Missing `output_state`. Provide the output state key and retry.");
    }
    if (operation.is_none()) {
        vp::raise(vorl::errors::value_error(), "Missing `operation`. Provide the operation and retry.");
    }
    vorl::arguments::check_callable("operation", operation, "a callable");
    // Normalises the keys to a list, since several results are assigned by position: the tuple
    // ("a", "b") becomes ["a", "b"], while a set of two keys has no order and is refused.
    py::list output_keys = vorl::steps::output_keys(output_state);
    // An explicit input_map wins and input_states is then not read. Without one, input_states
    // ["query"] maps "query" to itself, and None gives an empty map.
    py::object mapped = input_map.is_none() ? vorl::steps::identity_input_map(a["input_states"]) : input_map;
    // Both base constructors are called by name, each with its own keywords, in the order the
    // class lists its bases.
    base_step().attr("__init__")(self, py::arg("name") = a["name"], py::arg("retry_config") = a["retry_config"],
                                 py::arg("error_handler") = a["error_handler"], py::arg("cache") = a["cache"]);
    inputs_mixin().attr("__init__")(self, py::arg("input_map") = mapped);
    self.attr(VP_STR("output_state")) = output_keys;
    self.attr(VP_STR("operation")) = operation;
}

// A set drops order and repeats, so ["a", "b", "a"] gives {"a", "b"}; code that assigns results
// must use the output_state list instead.
py::object output_state_keys(py::handle self) { return py::set(self.attr(VP_STR("output_state"))); }

// The operation's run on the inputs checked and mapped from the state and the runtime context.
py::object start_operation(py::handle self, py::handle state, py::handle runtime, bool &in_worker) {
    py::object state_dict = vorl::steps::state_view(state);
    py::object context_dict = vorl::steps::context_view(runtime);
    py::object input_data;
    // Chooses between one combined native call and the two Python-visible methods. The second path
    // looks the methods up on self, so a subclass's overrides run, and validation must come before
    // preparation.
    if (vorl::inputs::checks_and_prepares_with_mixin(self)) {
        input_data = vorl::inputs::checked_inputs(self, state_dict, context_dict);
    } else {
        self.attr(VP_STR("_validate_mapped_inputs_from_dicts"))(state_dict, context_dict);
        input_data = self.attr(VP_STR("_prepare_inputs_from_dicts"))(state_dict, context_dict);
    }
    return vorl::async_utils::start_callable(VP_FIELD(self, "operation"), input_data, in_worker);
}

// The update made of the operation's result (a plain operation's worker-thread future, and an awaitable it
// handed back, awaited first).
py::object finish_operation(py::handle self, py::handle result) {
    return vorl::steps::shape_output(self, VP_FIELD(self, "output_state"), result);
}

const vorl::steps::NativeExecute native_execute{start_operation, finish_operation};

py::object get_error_context(py::handle self, py::handle exception, py::handle state) {
    std::string context = vorl::steps::runner_context("Operation", self.attr(VP_STR("operation")), [&] {
        // The hook receives no runtime, so one with a None context stands in. This work stays
        // inside the callback because runner_context catches its errors and reports the keys as
        // "<undetermined>", rather than letting them replace the step's failure.
        py::object runtime = VP_IMPORT("langgraph.runtime", "Runtime")(py::arg("context") = py::none());
        return inputs_mixin().attr("_prepare_inputs")(self, state, runtime);
    });
    return vorl::steps::error_context(self, exception, state, context);
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.state_operator_step", false) {
    module.doc() = "The step that transforms mapped state values with a callable.";
    py::object base = vp::Module::import("vorl_pipeline.steps.pipeline_step").attr("BasePipelineStep");
    py::object mixin = vp::Module::import("vorl_pipeline.utils.has_inputs_mixin").attr("HasInputsMixin");
    const vp::TypeNames types = vorl::steps::step_types();
    vp::ClassBuilder step(module, "StateOperatorStep", py::make_tuple(base, mixin));
    step.doc("Runs an operation, sync or async, on one dictionary of inputs mapped from the state and the "
             "runtime context, and writes its result under the output keys.")
        .annotate("operation", "Callable[[dict[str, Any]], Any]")
        .annotate("output_state", "list[str]")
        .def("__init__",
             vorl::steps::constructor_signature("self, name, input_states=None, output_state=None, operation=None, "
                                                "input_map=None, retry_config=None, error_handler=None, cache=None")
                 .annotate("input_states", types("InputKeys | None"))
                 .annotate("output_state", types("OutputKeys | None"))
                 .annotate("operation", types("Callable[[dict[str, Any]], Any] | None")),
             init)
        .def_property("output_state_keys", output_state_keys)
        .def_async("execute", "self, state, runtime, config=None",
                   [](py::object self, py::object state, py::object runtime, py::object) {
                       // The fourth parameter, config, is accepted for the signature but not used.
                       return vorl::steps::run_native_execute(native_execute, std::move(self), std::move(state),
                                                              std::move(runtime));
                   })
        .def("_get_error_context", "self, exception, state", get_error_context);
    // Needs the finished class, so build() comes last; it gets the same pair of functions that
    // execute runs.
    vorl::steps::declare_native_execute(step.build(), native_execute);
}
