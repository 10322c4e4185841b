// Step factories: one call builds one step, naming it when no name is given.
#include "native/bridge.hpp"

#include <string>

namespace {
namespace py = pybind11;
using vp::Args;

struct StepClasses {
    py::handle component, log, no_op, terminator, subgraph;
};
StepClasses classes;  // set at import

py::object generate_name(py::handle prefix) {
    py::object alphabet = VP_IMPORT("string", "ascii_lowercase") + VP_IMPORT("string", "digits");
    py::object suffix = py::str("").attr("join")(VP_IMPORT("random", "choices")(alphabet, py::arg("k") = 6));
    return py::str(prefix) + py::str("__") + suffix;
}

// The given name, or a generated one when it is None.
py::object name_or_generated(py::handle name, py::handle prefix) {
    return name.is_none() ? generate_name(prefix) : py::reinterpret_borrow<py::object>(name);
}

py::object step_factory(Args &a) {
    const py::object &component = a["component"];
    const py::object &name = a["name"];
    return classes.component(
        py::arg("name") = name.is_none() ? generate_name(component.attr("__class__").attr("__name__")) : name,
        py::arg("component") = component, py::arg("output_state") = a["output_state"],
        py::arg("input_map") = a["input_map"], py::arg("retry_config") = a["retry_config"],
        py::arg("error_handler") = a["error_handler"], py::arg("cache") = a["cache"]);
}

py::object log_factory(py::handle message, py::handle is_template, py::handle emit_kwargs, py::handle retry_config,
                       py::handle name, py::handle cache) {
    return classes.log(py::arg("name") = name_or_generated(name, VP_STR("Log")), py::arg("message") = message,
                       py::arg("is_template") = is_template, py::arg("emit_kwargs") = emit_kwargs,
                       py::arg("retry_config") = retry_config, py::arg("cache") = cache);
}

py::object terminate_factory(py::handle name, py::handle retry_config, py::handle error_handler, py::handle cache) {
    return classes.terminator(py::arg("name") = name_or_generated(name, VP_STR("Terminator")),
                              py::arg("retry_config") = retry_config, py::arg("error_handler") = error_handler,
                              py::arg("cache") = cache);
}

py::object no_op_factory(py::handle name) { return classes.no_op(name_or_generated(name, VP_STR("NoOp"))); }

py::object subgraph_factory(Args &a) {
    return classes.subgraph(py::arg("name") = name_or_generated(a["name"], VP_STR("Subgraph")),
                            py::arg("subgraph") = a["subgraph"], py::arg("output_state_map") = a["output_state_map"],
                            py::arg("input_map") = a["input_map"], py::arg("retry_config") = a["retry_config"],
                            py::arg("error_handler") = a["error_handler"], py::arg("cache") = a["cache"]);
}

py::object optional(py::object annotation) { return annotation | py::none(); }

}  // namespace

VP_MODULE("vorl_pipeline.steps._func", false) {
    module.doc() = "Factories that build one step per call.";
    auto load = [](const char *module_name, const char *name) -> py::handle {
        return py::object(py::module_::import(module_name).attr(name)).release();
    };
    classes = {load("vorl_pipeline.steps.component_step", "ComponentStep"),
               load("vorl_pipeline.steps.log_step", "LogStep"), load("vorl_pipeline.steps.no_op_step", "NoOpStep"),
               load("vorl_pipeline.steps.terminator_step", "TerminatorStep"),
               load("vorl_pipeline.steps.subgraph_step", "SubgraphStep")};

    py::object str_type = py::type::of(py::str());
    py::object bool_type = py::type::of(py::bool_());
    py::object any_type = VP_IMPORT("typing", "Any");
    py::object component = VP_IMPORT("vorl_core", "Component");
    py::object retry = optional(VP_IMPORT("vorl_core", "RetryConfig"));
    py::object handler = optional(
        VP_IMPORT("vorl_pipeline.steps.step_error_handler.step_error_handler", "BaseStepErrorHandler"));
    py::object cache = optional(VP_IMPORT("vorl_pipeline.types", "CacheConfig"));
    py::object input_map = optional(VP_IMPORT("vorl_pipeline.alias", "InputMapSpec"));
    py::object name = optional(str_type);
    py::object list_type = VP_IMPORT("builtins", "list");
    py::object dict_type = VP_IMPORT("builtins", "dict");
    py::object output_state = optional(str_type | py::object(list_type[str_type]));
    py::object emit_kwargs = optional(dict_type[py::make_tuple(str_type, any_type)]);
    py::object output_state_map = optional(dict_type[py::make_tuple(str_type, str_type)]);
    auto settings = [&](vp::Signature signature) {
        return signature.annotate("retry_config", retry).annotate("cache", cache).annotate("name", name);
    };

    vp::def(module, "_generate_name", vp::Signature("prefix").annotate("prefix", str_type).returns(str_type),
            generate_name,
            {.doc = "The prefix, two underscores and six random lowercase letters or digits."});
    vp::def(module, "step",
            settings(vp::Signature("component, output_state=None, input_map=None, retry_config=None, "
                                   "error_handler=None, name=None, cache=None"))
                .annotate("component", component)
                .annotate("output_state", output_state)
                .annotate("input_map", input_map)
                .annotate("error_handler", handler)
                .returns(py::reinterpret_borrow<py::object>(classes.component)),
            step_factory, {.doc = "A step that runs a component; named after the component's class when unnamed."});
    vp::def(module, "log",
            settings(vp::Signature("message, is_template=True, emit_kwargs=None, retry_config=None, name=None, "
                                   "cache=None"))
                .annotate("message", str_type)
                .annotate("is_template", bool_type)
                .annotate("emit_kwargs", emit_kwargs)
                .returns(py::reinterpret_borrow<py::object>(classes.log)),
            log_factory, {.doc = "A step that formats and emits a message."});
    vp::def(module, "terminate",
            settings(vp::Signature("name=None, retry_config=None, error_handler=None, cache=None"))
                .annotate("error_handler", handler)
                .returns(py::reinterpret_borrow<py::object>(classes.terminator)),
            terminate_factory, {.doc = "A step that ends its path of the pipeline."});
    vp::def(module, "no_op",
            vp::Signature("name=None").annotate("name", name).returns(py::reinterpret_borrow<py::object>(classes.no_op)),
            no_op_factory, {.doc = "A step that does nothing."});
    vp::def(module, "subgraph",
            settings(vp::Signature("subgraph, output_state_map=None, input_map=None, retry_config=None, "
                                   "error_handler=None, cache=None, name=None"))
                .annotate("subgraph", py::str("Pipeline"))
                .annotate("output_state_map", output_state_map)
                .annotate("input_map", input_map)
                .annotate("error_handler", handler)
                .returns(py::reinterpret_borrow<py::object>(classes.subgraph)),
            subgraph_factory, {.doc = "A step that runs another pipeline as one step."});
    vp::set_all(module, {"step", "log", "terminate", "no_op", "subgraph"});
}
