// Pipeline members: the state graph's build (the graph schemas, inferred from the keys the steps read and write;
// the steps' nodes and edges; the pipeline-level fallback; the compiled graph).
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/redaction.hpp"

namespace vorl::pipeline {
namespace {

py::handle terminator_step() { return VP_IMPORT("vorl_pipeline.steps.terminator_step", "TerminatorStep"); }

// ---- graph building ------------------------------------------------------------------------------

py::object make_fallback_step(py::handle fallback, py::handle state_schema) {
    if (PyList_Check(fallback.ptr())) {
        // Without an output map the nested run's update, the keys it wrote or changed, stands for the failed
        // node's.
        py::list steps = py::reinterpret_borrow<py::list>(fallback);
        py::object step = subgraph_factory()(new_pipeline(steps, state_schema));
        // Its name is made anew at every build: its checkpoints go under a lasting one, so that a rebuilt
        // pipeline finds the questions an earlier build's fallback asked.
        step.attr(VP_STR("_checkpoint_name")) = VP_STR("fallback");
        return step;
    }
    if (is_step(fallback)) {
        return py::reinterpret_borrow<py::object>(fallback);
    }
    vp::raise(type_error(),
              "fallback must be a pipeline step or a list of pipeline steps. Pass a step or a list of steps and "
              "retry.");
}

// A setting the build refuses as given, raised as it is rather than as a build failure.
struct SettingRefused {
    py::object error;
};

// What `read` gives; its refusal of the setting (PipelineValueError, PipelineTypeError) is raised as it is.
template <typename Read>
py::object setting_or_refusal(Read &&read) {
    try {
        return read();
    } catch (py::error_already_set &e) {
        if (!vp::isinstance(e.value(), value_error()) && !vp::isinstance(e.value(), type_error())) {
            throw;
        }
        throw SettingRefused{e.value()};
    }
}

// The pipeline's own interrupt points, normalised, once they are known to name nodes of `graph`.
py::object checked_interrupt_points(py::handle self, const char *setting, py::handle graph) {
    return setting_or_refusal([&] {
        py::object points = normalize_interrupt_points(self.attr(setting));
        check_interrupt_points(setting, points, graph);
        return points;
    });
}

// The keys `graph` takes from a run's input when it runs on the stored state type because inference gave up (no
// state or input type given, inference not switched off); None otherwise.
py::object fallback_input_keys(py::handle self, py::handle graph) {
    if (vp::truthy(self.attr("_state_type_explicit")) || !self.attr("_input_type").is_none() ||
        py::object(self.attr("_infer_schema")).is(py::handle(Py_False)) ||
        !py::object(graph.attr("state_schema")).is(self.attr("_state_type"))) {
        return py::none();
    }
    return py::frozenset(graph.attr("schemas")[graph.attr("input_schema")]);
}

void compile_graph(py::handle self, py::list steps) {
    // Steps added after construction may need the saver that interrupts resume from.
    vp::call_method(self, VP_STR("_auto_provision_checkpointer"));
    py::tuple schemas = vp::call_method(self, VP_STR("_resolve_graph_schemas"));
    py::object graph = vp::call_with_names(
        VP_IMPORT("langgraph.graph", "StateGraph"),
        VP_CACHED(py::make_tuple(VP_STR("context_schema"), VP_STR("input_schema"), VP_STR("output_schema"))),
        py::object(schemas[0]), py::object(self.attr("_context_schema")), py::object(schemas[1]),
        py::object(schemas[2]));
    self.attr("_fallback_input_keys") = fallback_input_keys(self, graph);
    py::object logger = self.attr("_logger");
    py::object endpoints = py::list();
    endpoints.attr("append")(VP_IMPORT("langgraph.graph", "START"));
    py::handle terminator = terminator_step();
    bool terminated = false;
    for (py::handle step : steps) {
        if (vp::truthy(step.attr("is_excluded"))) {
            vp::call_method(logger, VP_STR("debug"), py::str("Skipping excluded step: %s"),
                            py::object(step.attr("name")));
            continue;
        }
        endpoints = step.attr("add_to_graph")(graph, endpoints);
        if (vp::isinstance(step, terminator)) {
            terminated = true;
            break;
        }
    }
    if (!terminated) {
        vp::call(VP_IMPORT("vorl_pipeline.utils.graph", "create_edge"), graph, endpoints,
                 VP_IMPORT("langgraph.graph", "END"));
    }
    py::object fallback = self.attr("fallback");
    if (!fallback.is_none()) {
        validate_catch(self.attr("catch"));
        py::object fallback_step = make_fallback_step(fallback, schemas[0]);
        py::object handler = VP_IMPORT("functools", "partial")(self.attr("_pipeline_error_handler"), fallback_step);
        graph.attr("set_node_defaults")(py::arg("error_handler") = handler);
    }
    py::object before = checked_interrupt_points(self, "interrupt_before", graph);
    py::object after = checked_interrupt_points(self, "interrupt_after", graph);
    py::object checkpointer = setting_or_refusal([&] { return own_checkpointer(self); });
    // A data-store saver decodes what the graph's schemas and channels declare, and what the states of the
    // nested pipelines declare: those without a saver of their own keep their checkpoints in it.
    py::object data_store_saver =
        vp::class_if_loaded("vorl_pipeline.pipeline.checkpoint.data_store_saver", "DataStoreSaver");
    if (data_store_saver && vp::isinstance(checkpointer, data_store_saver)) {
        py::list nested_schemas;
        for (py::handle nested : nested_pipelines(self)) {
            for (py::handle schema : vp::call_method(nested, VP_STR("_resolve_graph_schemas"))) {
                nested_schemas.append(schema);
            }
            nested_schemas.append(nested.attr("_context_schema"));
        }
        checkpointer = vp::call_method(checkpointer, VP_STR("_with_graph_allowlist"), graph, nested_schemas);
    }
    py::object app = graph.attr("compile")(py::arg("checkpointer") = checkpointer, py::arg("interrupt_before") = before,
                                           py::arg("interrupt_after") = after);
    self.attr("_graph") = graph;
    self.attr("_app") = app;
    vp::call_method(self, VP_STR("_build_subgraph_eligibility"));
}

// ---- graph schemas -------------------------------------------------------------------------------

void drop_inferred(py::handle self) {
    self.attr("_inferred_schemas") = py::none();
    self.attr("_inferred_schema_step_ids") = py::none();
}

// The steps in order with their exclusion flags: inference skips excluded steps.
py::tuple inference_key(py::handle steps) {
    py::list key;
    for (py::handle step : steps) {
        key.append(py::make_tuple(py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(step.ptr())),
                                  py::bool_(vp::truthy(step.attr("is_excluded")))));
    }
    return py::tuple(key);
}

py::object get_inferred_schemas(py::handle self) {
    py::object mode = self.attr("_infer_schema");
    py::object steps = self.attr("steps");
    if (mode.is(py::handle(Py_False)) || py::len(steps) == 0 ||
        (vp::truthy(self.attr("_state_type_explicit")) && !self.attr("_input_type").is_none())) {
        drop_inferred(self);
        return py::none();
    }
    py::tuple key = inference_key(steps);
    py::object cached = self.attr("_inferred_schemas");
    if (!cached.is_none() && py::object(self.attr("_inferred_schema_step_ids")).equal(key)) {
        return cached;
    }
    py::object inferred;
    try {
        inferred = VP_IMPORT("vorl_pipeline.utils.schema_inference", "infer_pipeline_schemas")(steps);
    } catch (py::error_already_set &e) {
        if (!vp::isinstance(e.value(), VP_IMPORT("vorl_pipeline.utils.schema_inference", "PipelineSchemaError"))) {
            throw;
        }
        drop_inferred(self);
        if (mode.is(py::handle(Py_True))) {
            throw;
        }
        return py::none();
    }
    self.attr("_inferred_schemas") = inferred;
    self.attr("_inferred_schema_step_ids") = key;
    return inferred;
}

py::object get_effective_input_type(py::handle self) {
    py::object input_type = self.attr("_input_type");
    if (!input_type.is_none()) {
        return input_type;
    }
    py::object inferred = vp::call_method(self, VP_STR("_get_inferred_schemas"));
    return inferred.is_none() ? py::object(py::none()) : inferred.attr("input_type");
}

// The graph takes an explicit input type as its input schema, else its state schema: an inferred input schema
// names only the keys steps read, and filtering the input by it would drop every other key of the state the
// caller passes (a reducer's then starts empty). Tool export still shows the inferred one.
py::object resolve_graph_schemas(py::handle self) {
    py::object inferred = vp::call_method(self, VP_STR("_get_inferred_schemas"));
    py::object state_schema = self.attr("_state_type");
    if (!vp::truthy(self.attr("_state_type_explicit")) && !inferred.is_none()) {
        state_schema = inferred.attr("state_type");
    }
    return py::make_tuple(state_schema, self.attr("_input_type"), self.attr("_output_type"));
}

bool is_typeddict_or_model(py::handle schema) {
    return vp::truthy(VP_IMPORT("vorl_pipeline.utils.schema", "is_typeddict_or_basemodel")(schema));
}

void validate_schema_structures(py::handle self, py::handle input_schema, py::handle output_schema) {
    if (!input_schema.is_none() && !is_typeddict_or_model(input_schema)) {
        vp::raise(value_error(), "input_schema must be a TypedDict or a Pydantic model. Pass one of these and retry.");
    }
    if (!output_schema.is_none() && !is_typeddict_or_model(output_schema)) {
        vp::raise(value_error(), "output_schema must be a TypedDict or a Pydantic model. Pass one of these and retry.");
    }
}

}  // namespace

void warn_of_dropped_input_keys(py::handle self, py::handle initial_state) {
    py::object taken = VP_FIELD(self, "_fallback_input_keys");
    if (taken.is_none() || !PyDict_Check(initial_state.ptr())) {
        return;
    }
    py::set named = self.attr("_named_dropped_keys");
    py::list dropped;
    for (auto item : py::reinterpret_borrow<py::dict>(initial_state)) {
        if (!vorl::steps::contains(taken, item.first) && !named.contains(item.first)) {
            dropped.append(item.first);
            named.add(item.first);
        }
    }
    if (dropped.empty()) {
        return;
    }
    py::list shown;
    for (py::handle key : VP_IMPORT("builtins", "sorted")(dropped, py::arg("key") = VP_IMPORT("builtins", "repr"))) {
        shown.append(py::str(vp::repr_text(key)));
    }
    const std::string type_name = vp::safe_str(py::getattr(self.attr("_state_type"), "__name__", py::str("?")));
    warn(self, "Pipeline '" + pipeline_name(self) + "' runs on its preset state type " + type_name +
                   ": no state_type was given and a step declares no state keys to infer one from. That state type "
                   "drops the input keys " +
                   vp::str_text(vorl::redaction::redact_secrets(py::str(", ").attr("join")(shown))) +
                   ". Pass a state_type that holds every key the pipeline uses, or infer_schema=True to learn "
                   "which step declares no keys.");
}

void build_graph(py::handle self) {
    py::list steps = self.attr("steps");
    if (py::len(steps) == 0) {
        vp::call_method(self.attr("_logger"), VP_STR("warning"),
                        py::str("Pipeline has no steps, skipping graph building."));
        return;
    }
    check_step_structure(self);
    try {
        compile_graph(self, steps);
        note_built_steps(self);
    } catch (SettingRefused &refused) {
        drop_build(self);
        vp::raise_instance(refused.error);
    } catch (py::error_already_set &e) {
        py::object cause = vp::catch_exception(e);
        drop_build(self);
        vp::raise_from(runtime_error(),
                       "Failed to build the pipeline graph. Check the pipeline steps and their inputs, then retry.",
                       cause);
    }
}

py::object graph_property(py::handle self) {
    drop_caches_if_steps_changed(self);
    if (self.attr("_graph").is_none()) {
        vp::call_method(self, VP_STR("build_graph"));
    }
    return self.attr("_graph");
}

void add_graph_build_members(vp::ClassBuilder &pipeline) {
    pipeline.def("_resolve_graph_schemas", "self", resolve_graph_schemas)
        .def("_get_effective_input_type", "self", get_effective_input_type)
        .def("_get_inferred_schemas", "self", get_inferred_schemas)
        .def("_validate_schema_structures", "self, input_schema, output_schema", validate_schema_structures);
}

}  // namespace vorl::pipeline
