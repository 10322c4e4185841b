// MapReduceStep: fans list and tuple inputs out into one map call per item, runs the calls at once and
// reduces their results, in item order, into one state key. This file builds the class and holds its
// construction; the parts (map_reduce_step.<concern>.cpp) add the run and the fanned-out inputs of its calls.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/fan_out.hpp"
#include "vorl_pipeline/steps/map_reduce_step.parts.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/steps/step_types.hpp"

#include <string>

namespace {
namespace py = pybind11;

// Hands back the same string object once it has passed, without trimming or changing it, so a key
// made of spaces is accepted as it stands.
py::object checked_output_state(py::handle output_state) {
    // The type test has to come first: the length macro below may only be used on a string.
    if (!PyUnicode_Check(output_state.ptr())) {
        vp::raise(vorl::errors::type_error(),
                  "output_state must be a string, got a value of type " + vp::type_name(output_state) +
                      ". Pass the name of the state key that receives the reduced result and retry.");
    }
    if (PyUnicode_GET_LENGTH(output_state.ptr()) == 0) {
        vp::raise(vorl::errors::value_error(),
                  "output_state must not be empty. Pass the name of the state key that receives the reduced result "
                  "and retry.");
    }
    return py::reinterpret_borrow<py::object>(output_state);
}

// Runs both base constructors, then checks the step's own arguments, then sets its fields. A bad
// output_state or max_concurrency thus raises before any of those fields exist, though the bases
// have already been set up.
void init(vp::Args &a) {
    py::object self = a["self"];
    VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep")
        .attr("__init__")(self, py::arg("name") = a["name"], py::arg("retry_config") = a["retry_config"],
                          py::arg("error_handler") = a["error_handler"], py::arg("cache") = a["cache"]);
    // The class has two bases with separate constructors, so each is called by name with self;
    // input_map goes to this one and is not passed to the step's base above.
    VP_IMPORT("vorl_pipeline.utils.has_inputs_mixin", "HasInputsMixin").attr("__init__")(self, a["input_map"]);
    py::object output_state = checked_output_state(a["output_state"]);
    // The value stored further down is the one this check returns, not the raw argument, so code
    // that reads the limit should use _max_concurrency.
    py::object max_concurrency = vorl::steps::checked_max_concurrency(a["max_concurrency"]);
    py::object map_func = a["map_func"];
    self.attr(VP_STR("map_func")) = map_func;
    self.attr(VP_STR("reduce_func")) = a["reduce_func"];
    self.attr(VP_STR("output_state")) = output_state;
    self.attr(VP_STR("_max_concurrency")) = max_concurrency;
    self.attr(VP_STR("use_thread")) = a["use_thread"];
    // A component gets None here, which marks it as having no prepared executor. For any other
    // callable the executor is made once, at construction, with map_func and use_thread fixed into
    // it; assigning either attribute later does not rebuild it, so the two would then disagree
    // with _cached_dispatch.
    self.attr(VP_STR("_cached_dispatch")) = vp::isinstance(map_func, vorl::steps::map_reduce::component())
                                                ? py::object(py::none())
                                                : VP_IMPORT("vorl_pipeline.utils.async_utils", "make_sync_executor")(
                                                      map_func, py::arg("use_thread") = a["use_thread"]);
}

py::object output_state_keys(py::handle self) { return vorl::steps::own_output_state_keys(self); }

// What a failure description calls a map or reduce callable: the package's own functions (the default
// reduce function) are functions to its users, like theirs; anything else goes by its type's name.
std::string callable_kind(py::handle callable) {
    // Compares the exact type. A plain Python function also reads "function", through its own
    // type's name, so users see one word for both kinds, while an instance of a callable class is
    // shown by its class.
    return Py_TYPE(callable.ptr()) == vp::function_type() ? "function" : vp::type_name(callable);
}

// Describes the two callables by kind only, so their contents and arguments stay out of this text.
// A step with a plain Python map function and the default reduce function gives "Map function:
// function. Reduce function: function."
py::object get_error_context(py::handle self, py::handle exception, py::handle state) {
    return vorl::steps::error_context(self, exception, state,
                                      "Map function: " + callable_kind(self.attr(VP_STR("map_func"))) +
                                          ". Reduce function: " + callable_kind(self.attr(VP_STR("reduce_func"))));
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.map_reduce_step", false) {
    module.doc() = "The step that maps a function over fanned-out inputs at once and reduces the results.";
    // Has to exist before the constructor's signature is built, since it is handed over there as
    // the value behind the default written as _keep_results. It returns the very object it
    // receives, so by default the output key gets the list of map results itself.
    py::object keep_results = vp::def(module, "_keep_results", "results", [](py::object results) { return results; },
                                      {.doc = "The default reduce function: the map results unchanged."});

    const vp::TypeNames types = vorl::steps::step_types();

    // The order of the bases counts: where both define a member, Python's lookup finds the one
    // from BasePipelineStep before the one from HasInputsMixin.
    vp::ClassBuilder step(module, "MapReduceStep",
                          py::make_tuple(VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep"),
                                         VP_IMPORT("vorl_pipeline.utils.has_inputs_mixin", "HasInputsMixin")));
    step.doc("Calls `map_func` once per item of its fanned-out inputs (list and tuple arguments go by position, a "
             "Group and every other value whole to each item), at most `max_concurrency` calls at a time, and writes "
             "`reduce_func` of the results, in item order, under `output_state`.")
        .annotate("map_func", vp::TypeNames{{"Component", vorl::steps::map_reduce::component()}}(
                                  "Component | Callable[[dict[str, Any]], Any]"))
        .annotate("reduce_func", "Callable[[list[Any]], Any]")
        .annotate("output_state", "str")
        .annotate("use_thread", "bool")
        .def("__init__",
             vorl::steps::constructor_signature("self, name, output_state, map_func, reduce_func=_keep_results, "
                                                "input_map=None, retry_config=None, error_handler=None, cache=None, "
                                                "max_concurrency=None, use_thread=True")
                 .def("reduce_func", keep_results)
                 .annotate("output_state", types("str"))
                 .annotate("map_func", types("Component | Callable[[dict[str, Any]], Any]"))
                 .annotate("reduce_func", types("Callable[[list[Any]], Any]"))
                 .annotate("max_concurrency", types("int | None"))
                 .annotate("use_thread", types("bool")),
             init)
        .def_property("output_state_keys", output_state_keys, {.doc = "The one key the step writes."})
        .def("_get_error_context", "self, exception, state", get_error_context);
    // The two parts add their members to this same builder, so both calls must come before
    // build(), which makes the class from what has been collected.
    vorl::steps::map_reduce::add_execution_members(step);
    vorl::steps::map_reduce::add_inputs_members(step);
    step.build();
}
