// vorl_pipeline.steps.pipeline_step: the step base and step protocol; its parts add the node, the cache,
// the log summaries and the composition operators.
#include "vorl_pipeline/steps/pipeline_step.hpp"
#include "native/bridge.hpp"
#include "vorl_pipeline/steps/pipeline_step.parts.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"
#include "vorl_pipeline/utils/optional_extras.hpp"

namespace vorl::steps {

// Builds the Python class `BasePipelineStep` and keeps it in this handle, which is null until the
// module body has run and which the other parts read for their type checks. A step is checked and
// filled by `init`, may be switched off through `is_excluded`, and joins a graph through
// `add_to_graph`, which adds its node and the edges leading to it. When a run fails,
// `handle_execution_error` builds an error context and passes it to the step's handler. The node,
// cache, summary and operator members are added to the same class builder before the class is
// built.
py::handle step_class;

namespace {

// Refuses what the constructor cannot use, before anything is set.
void check_step_arguments(py::handle name, py::handle retry_config, py::handle error_handler, py::handle cache) {
    namespace arguments = vorl::arguments;
    arguments::check_name("name", name);
    arguments::check_optional_instance("retry_config", retry_config,
                                       VP_IMPORT("vorl_pipeline.utils.retry_converter", "RetryConfig"),
                                       "a RetryConfig or None");
    arguments::check_optional_instance(
        "error_handler", error_handler,
        VP_IMPORT("vorl_pipeline.steps.step_error_handler.step_error_handler", "BaseStepErrorHandler"),
        "a step error handler (BaseStepErrorHandler) or None");
    arguments::check_optional_instance("cache", cache, VP_IMPORT("vorl_pipeline.types", "CacheConfig"),
                                       "a CacheConfig or None");
    // `store` is read only after the check above has accepted `cache` as a CacheConfig; None has
    // no such attribute.
    if (!cache.is_none()) {
        arguments::check_has_method("cache.store", cache.attr(VP_STR("store")), "cache",
                                    "a cache store (with a cache() decorator)");
    }
}

// The order of the assignments matters: `name` and `_logger` must exist before `is_excluded` is
// set, because its setter reads both. All arguments are checked first, so a refused argument
// leaves the step without any attribute from here.
void init(py::handle self, py::handle name, py::handle retry_config, py::handle error_handler, py::handle cache) {
    check_step_arguments(name, retry_config, error_handler, cache);
    self.attr(VP_STR("name")) = name;
    self.attr(VP_STR("_logger")) = vp::call_method(
        vp::call(VP_IMPORT("vorl_core.utils.logger_manager", "LoggerManager")), VP_STR("get_logger"), name);
    // Without a handler the step gets a new `RaiseStepErrorHandler`, so `error_handler` is not
    // None after construction and `handle_execution_error` can call it without a check.
    self.attr(VP_STR("error_handler")) =
        error_handler.is_none()
            ? VP_IMPORT("vorl_pipeline.steps.step_error_handler.raise_step_error_handler", "RaiseStepErrorHandler")()
            : py::reinterpret_borrow<py::object>(error_handler);
    // This assignment goes through the property, so `set_excluded` runs and, with debug logging
    // on, writes a line even for a new step: Step 'load' marked as excluded: False.
    self.attr(VP_STR("is_excluded")) = py::bool_(false);
    // A missing timeout reads as None, and None or 0 gives no warning. The config itself is still
    // converted below.
    if (!retry_config.is_none() && vp::truthy(py::getattr(retry_config, VP_STR("timeout"), py::none()))) {
        vp::call_method(self.attr(VP_STR("_logger")), VP_STR("warning"),
                        py::str("Timeout is not supported. This configuration will be ignored."));
    }
    // The converter is called for None as well, so it also decides the policy of a step without a
    // retry config.
    self.attr(VP_STR("retry_policy")) =
        vp::call(VP_IMPORT("vorl_pipeline.utils.retry_converter", "retry_config_to_langgraph_policy"), retry_config);
    // Both are set to None first, so a step without a cache can still be asked for them;
    // `is_cache_enabled` reads `cache_store`.
    self.attr(VP_STR("cache_store")) = py::none();
    self.attr(VP_STR("_cache_wrapper")) = py::none();
    if (!cache.is_none()) {
        // The package check comes before the store and the wrapper are set, so a check that raises
        // leaves both None.
        vorl::extras::with_extra("cache", [] {
            vp::call_with_names(VP_IMPORT("vorl_core.utils.imports", "check_optional_packages"),
                                VP_CACHED(py::make_tuple(VP_STR("extras"))), py::str("vorl_datastore"),
                                py::str("cache"));
        });
        self.attr(VP_STR("cache_store")) = cache.attr(VP_STR("store"));
        self.attr(VP_STR("_cache_wrapper")) = make_cache_wrapper(self, cache);
    }
}

// The value is stored as given, without turning it into a bool, and the getter returns that same
// object.
void set_excluded(py::handle self, py::handle value) {
    self.attr(VP_STR("_is_excluded")) = value;
    py::object logger = self.attr(VP_STR("_logger"));
    // The level is asked first, so the text of the line is built only when it will be used.
    if (vp::truthy(vp::call_method(logger, VP_STR("isEnabledFor"), py::int_(kDebugLevel)))) {
        debug_line(logger,
                   "Step " + quoted(self.attr(VP_STR("name"))) + " marked as excluded: " + utf8(text_of(value)));
    }
}

// Returns a list holding the step's own name, which serves as `previous_endpoints` for whatever is
// added next. Adding b after a passes ['a'] in and gets ['b'] back.
py::object add_to_graph(py::handle self, py::handle graph, py::handle previous_endpoints,
                        const py::object &retry_policy) {
    // A policy given by the caller replaces the step's own; None falls back to the one made from
    // the retry config.
    py::object policy = retry_policy.is_none() ? self.attr(VP_STR("retry_policy")) : retry_policy;
    py::object name = self.attr(VP_STR("name"));
    vp::call_method_with_names(graph, VP_STR("add_node"), VP_CACHED(py::make_tuple(VP_STR("retry_policy"))), name,
                               graph_node_of(self), policy);
    vp::call(VP_IMPORT("vorl_pipeline.utils.graph", "create_edge"), graph, previous_endpoints, name);
    py::list endpoints;
    endpoints.append(name);
    return endpoints;
}

// The context is fetched through the Python method, so a subclass that overrides
// `_get_error_context` is honoured. What the handler returns is returned unchanged, and what it
// raises passes through.
py::object handle_execution_error(py::handle self, py::handle exception, py::handle state, py::handle runtime) {
    py::object context = vp::call_method(self, VP_STR("_get_error_context"), exception, state);
    return vp::call_method(self.attr(VP_STR("error_handler")), VP_STR("handle"), exception, state, runtime, context);
}

py::object error_context(py::handle self, py::handle exception, py::handle state) {
    // `step_type` is the name of the object's actual class, so a subclass is reported under its
    // own name, while `operation` is always "execution".
    return vp::call_with_names(VP_IMPORT("vorl_pipeline.utils.error_handling", "ErrorContext"),
                               VP_CACHED(py::make_tuple(VP_STR("exception"), VP_STR("step_name"), VP_STR("step_type"),
                                                        VP_STR("state"), VP_STR("operation"))),
                               exception, self.attr(VP_STR("name")), py::str(type_name(self)), state,
                               VP_STR("execution"));
}

}  // namespace

}  // namespace vorl::steps

VP_MODULE("vorl_pipeline.steps.pipeline_step", false) {
    using namespace vorl::steps;
    module.doc() = "The base of every pipeline step, and the step protocol graph building speaks.";
    module.attr("LANGGRAPH_CONFIG_PREFIX") = py::str("langgraph_");

    vp::ClassBuilder step(module, "BasePipelineStep", py::make_tuple(VP_IMPORT("abc", "ABC")));
    vp::TypeNames types{{"BaseStepErrorHandler", VP_IMPORT("vorl_pipeline.steps.step_error_handler.step_error_handler",
                                                           "BaseStepErrorHandler")},
                        {"RetryPolicy", VP_IMPORT("langgraph.types", "RetryPolicy")},
                        {"RetryConfig", VP_IMPORT("vorl_core", "RetryConfig")},
                        {"CacheConfig", VP_IMPORT("vorl_pipeline.types", "CacheConfig")}};
    step.doc("A named operation on the pipeline state, run as one node of the state graph.")
        .annotate("name", types("str"))
        .annotate("error_handler", types("BaseStepErrorHandler"))
        .annotate("retry_policy", types("RetryPolicy | None"))
        .annotate("cache_store", types("Any"))
        .def("__init__",
             vp::Signature("self, name, retry_config=None, error_handler=None, cache=None")
                 .annotate("name", types("str"))
                 .annotate("retry_config", types("RetryConfig | None"))
                 .annotate("error_handler", types("BaseStepErrorHandler | None"))
                 .annotate("cache", types("CacheConfig | None")),
             init)
        .def_property("input_state_keys", [](py::handle) { return py::none(); },
                      {.doc = "State keys the step reads; None: any key."})
        .def_property("output_state_keys", [](py::handle) { return py::none(); },
                      {.doc = "State keys the step writes; None: not known beforehand."})
        .def_property("is_cache_enabled", [](py::handle self) { return !self.attr(VP_STR("cache_store")).is_none(); },
                      {.doc = "Whether the step has a cache."})
        .def_property("is_excluded", [](py::handle self) { return self.attr(VP_STR("_is_excluded")); }, set_excluded,
                      {.doc = "Whether the step is switched off in its pipeline."})
        .def("add_to_graph", "self, graph, previous_endpoints, retry_policy=None", add_to_graph,
             {.doc = "Adds the step's node after the previous endpoints and returns the new endpoints."})
        .def("_handle_execution_error", "self, exception, state, runtime", handle_execution_error,
             {.doc = "Hands a failure and its error context to the error handler."})
        .def("_get_error_context", "self, exception, state", error_context,
             {.doc = "The ErrorContext describing a failure of this step."})
        .def("apply_exclusions", "self, exclusions",
             [](py::handle self, py::handle exclusions) {
                 // Setting the property rather than `_is_excluded` sends the answer through
                 // `set_excluded`, so the change is logged. A step excluded earlier is included
                 // again when the new set does not name it.
                 self.attr(VP_STR("is_excluded")) =
                     vp::call_method(exclusions, VP_STR("is_excluded"), self.attr(VP_STR("name")));
             },
             {.doc = "Excludes the step when the exclusion set names it, includes it otherwise."})
        .def("get_mermaid_diagram", "self", [](py::handle) { return py::str(""); },
             {.doc = "The step's Mermaid text; empty for a plain step."});
    // These calls add members to the builder, so they have to come before `build`.
    add_node_members(step);
    add_cache_members(module, step);
    add_log_summary_members(module, step);
    add_composition_members(step);
    // `release` gives up ownership without dropping the reference, so the class stays alive for
    // the process. The type variables below need the handle to be set.
    step_class = step.build().release();
    // The type variables of a list of steps of one class each, which the step classes' and factories' annotations
    // share (steps/step_types.hpp).
    for (const char *name : {"_Steps", "_OtherSteps"}) {
        module.attr(name) = vp::call_with_names(VP_IMPORT("typing", "TypeVar"), py::make_tuple(VP_STR("bound")),
                                                py::str(name), py::handle(step_class));
    }
    // Adds the separate `_GraphNode` class, which `graph_node_of` looks up by name on this module
    // when a step joins a graph.
    add_graph_node_class(module);
}
