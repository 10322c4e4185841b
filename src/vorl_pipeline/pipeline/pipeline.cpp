// The Pipeline class: its construction and settings, step list, lazily built and compiled state graph,
// graph schemas with key-only inference, composition operators, Mermaid diagram and tool export.
// The members of the execution concerns (invoke, state operations, ...) are added by the module's parts,
// pipeline.<concern>.cpp.
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"
#include "vorl_pipeline/utils/mermaid.hpp"
#include "vorl_pipeline/utils/optional_extras.hpp"

namespace vorl::pipeline {
namespace {
using vp::Args;
using vp::Coro;

constexpr const char *kDefaultToolName = "pipeline_tool";

// Module objects kept for the life of the process (never released at exit).
PyObject *g_unset = nullptr;
PyObject *g_pipeline_class = nullptr;

}  // namespace

py::handle pipeline_class() { return g_pipeline_class; }

namespace {

// ---- imports, resolved on first use -------------------------------------------------------------

py::handle base_step() { return VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep"); }
py::handle rag_state() { return VP_IMPORT("vorl_pipeline.pipeline.states", "RAGState"); }
py::handle validate_schema() { return VP_IMPORT("vorl_pipeline.utils.schema", "validate_schema"); }
py::handle check_optional_packages() {
    return VP_IMPORT("vorl_core.utils.imports", "check_optional_packages");
}
py::handle subgraph_factory() { return VP_IMPORT("vorl_pipeline.steps._func", "subgraph"); }
py::handle terminator_step() { return VP_IMPORT("vorl_pipeline.steps.terminator_step", "TerminatorStep"); }


py::object call_method(py::handle self, py::handle name) { return self.attr(name)(); }

// ---- shared helpers ------------------------------------------------------------------------------

// A new list of the items of an iterable.
py::list copy_list(py::handle steps) {
    PyObject *copy = PySequence_List(steps.ptr());
    if (!copy) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::list>(copy);
}

// The keys a state type declares: a data model's fields, else its annotation table (a typed
// dictionary's holds the keys of its bases too).
py::list declared_keys(py::handle state_type) {
    py::handle base_model = VP_IMPORT("pydantic", "BaseModel");
    if (is_class_of(state_type, base_model)) {
        return copy_list(state_type.attr("model_fields"));
    }
    return copy_list(py::getattr(state_type, "__annotations__", py::dict()));
}

void validate_catch(py::handle catch_filter) {
    if (!PyTuple_Check(catch_filter.ptr()) || PyTuple_GET_SIZE(catch_filter.ptr()) == 0) {
        vp::raise(type_error(),
                  "Pipeline 'catch' must be a non-empty tuple of Exception subclasses. Pass a tuple of "
                  "Exception subclasses and retry.");
    }
    for (py::handle item : py::reinterpret_borrow<py::tuple>(catch_filter)) {
        if (!is_class_of(item, PyExc_Exception)) {
            vp::raise(type_error(),
                      "Pipeline 'catch' must each be an Exception subclass. Pass only Exception subclasses and "
                      "retry.");
        }
    }
}

py::object normalize_checkpointer(py::handle checkpointer) {
    if (checkpointer.is_none()) {
        return py::none();
    }
    // Graph-library savers need no optional installation; only a data store does.
    if (vp::isinstance(checkpointer, VP_IMPORT("langgraph.checkpoint.base", "BaseCheckpointSaver"))) {
        return py::reinterpret_borrow<py::object>(checkpointer);
    }
    vorl::extras::with_extra("datastore", [] { check_optional_packages()("vorl_datastore", py::arg("extras") = "datastore"); });
    if (vp::isinstance(checkpointer, VP_IMPORT("vorl_datastore.data_store.base", "BaseDataStore"))) {
        return VP_IMPORT("vorl_pipeline.pipeline.checkpoint", "DataStoreSaver")(py::arg("data_store") = checkpointer);
    }
    refuse_argument(type_error(), "checkpointer", "a LangGraph checkpoint saver, a data store or None", checkpointer);
}

py::object normalize_interrupt_points(py::handle value) {
    if (value.is_none()) {
        return py::none();
    }
    if (PyUnicode_Check(value.ptr())) {
        if (py::str(value).equal(py::str("*"))) {
            return py::str("*");
        }
        py::list one;
        one.append(value);
        return one;
    }
    check_interrupt_points_shape("interrupt points", value);
    return copy_list(value);
}

void invalidate(py::handle self) { call_method(self, VP_STR("_invalidate_graph")); }

py::object new_pipeline(py::list steps, py::handle state_type, py::handle recursion_limit = py::handle(),
                        py::handle name = py::handle()) {
    py::dict kwargs;
    kwargs["steps"] = steps;
    kwargs["state_type"] = state_type;
    if (recursion_limit) {
        kwargs["recursion_limit"] = recursion_limit;
    }
    if (name) {
        kwargs["name"] = name;
    }
    return pipeline_class()(**kwargs);
}

py::list concat_steps(py::handle steps, py::handle tail) {
    py::list out = copy_list(steps);
    if (is_pipeline(tail)) {
        for (py::handle step : tail.attr("steps")) {
            out.append(step);
        }
    } else {
        out.append(tail);
    }
    return out;
}

py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// ---- construction and settings -------------------------------------------------------------------

void init(Args &a) {
    const py::object &self = a["self"], &state_type = a["state_type"], &cache = a["cache"];
    const py::object &fallback = a["fallback"], &catch_filter = a["catch"];
    py::object steps = checked_step_list("steps", a["steps"]);
    check_pipeline_settings(a, g_unset);

    self.attr("name") = a["name"];
    self.attr("_steps") = steps;
    self.attr("recursion_limit") = a["recursion_limit"];
    const bool explicit_state = state_type.ptr() != g_unset && !state_type.is_none();
    self.attr("_state_type_explicit") = py::bool_(explicit_state);
    self.attr("_infer_schema") = a["infer_schema"];
    self.attr("_checkpointer") = normalize_checkpointer(a["checkpointer"]);
    self.attr("_interrupt_before") = a["interrupt_before"];
    self.attr("_interrupt_after") = a["interrupt_after"];
    self.attr("_fallback") = fallback;
    if (!fallback.is_none()) {
        validate_catch(catch_filter);
        check_fallback(fallback);
    }
    self.attr("catch") = catch_filter;
    py::object chosen_state = explicit_state ? state_type : py::reinterpret_borrow<py::object>(rag_state());
    self.attr("_state_type") = validate_schema()(chosen_state, py::arg("default") = rag_state());
    self.attr("_input_type") = validate_schema()(a["input_type"], py::arg("allow_none") = true);
    self.attr("_output_type") = validate_schema()(a["output_type"], py::arg("allow_none") = true);
    self.attr("_context_schema") = validate_schema()(a["context_schema"], py::arg("allow_none") = true);
    for (const char *cache_field : {"_inferred_schemas", "_inferred_schema_step_ids", "_graph", "_app",
                                     "_subgraph_eligibility", "_built_steps", "_step_structure"}) {
        self.attr(cache_field) = py::none();
    }
    py::object class_name = py::type::handle_of(self).attr("__name__");
    py::object logger_manager = VP_IMPORT("vorl_core.utils.logger_manager", "LoggerManager")();
    self.attr("_logger") = logger_manager.attr("get_logger")(class_name);
    self.attr("_provisioned_checkpointer") = py::none();
    call_method(self, VP_STR("_auto_provision_checkpointer"));
    self.attr("_exclusion_manager") = py::none();
    self.attr("_exclusions") = py::none();
    self.attr("_debug_tracing_enabled") = py::bool_(false);
    self.attr("_cache_wrapper") = py::none();

    if (!cache.is_none()) {
        py::object name = self.attr("name");
        vorl::extras::with_extra("cache", [] { check_optional_packages()("vorl_datastore", py::arg("extras") = "cache"); });
        py::object decorator = cache.attr("store").attr("cache")(
            py::arg("key_func") = cache.attr("key_func"), py::arg("name") = py::str("pipeline_") + py::str(name));
        self.attr("_cache_wrapper") = decorator(self.attr("_invoke_impl"));
    }
}

// ---- the checkpointer ----------------------------------------------------------------------------------
//
// A pipeline whose interrupts need a saver and that was given none gets an InMemorySaver made for it, kept
// aside (`_provisioned_checkpointer`, never one of the caller's). It becomes the pipeline's checkpointer, with
// the warning, once the pipeline is used on its own: its saver read, or its graph built or run, outside a run
// that lends it the parent's saver. A nested pipeline keeps its checkpoints in the saver lent to it, and reports
// that one while it runs.

void adopt_provisioned_checkpointer(py::handle self) {
    if (!VP_FIELD(self, "_checkpointer").is_none()) {
        return;
    }
    py::object provisioned = VP_FIELD(self, "_provisioned_checkpointer");
    if (provisioned.is_none() || lent_checkpointer(self) || !subclass_checkpointer(self).is_none()) {
        return;
    }
    self.attr(VP_STR("_checkpointer")) = provisioned;
    warn(self, "No checkpointer provided but interrupt features are in use. Auto-created an InMemorySaver for "
               "development convenience. For production, provide your own persistent checkpointer.");
}

py::object checkpointer_property(py::handle self) {
    if (py::object lent = lent_checkpointer(self)) {
        return lent;
    }
    adopt_provisioned_checkpointer(self);
    return VP_FIELD(self, "_checkpointer");
}

void set_checkpointer(py::handle self, py::handle value) {
    self.attr("_checkpointer") = normalize_checkpointer(value);
    if (!self.attr("_checkpointer").is(self.attr("_provisioned_checkpointer"))) {
        self.attr("_provisioned_checkpointer") = py::none();
    }
    invalidate(self);
}

// ---- a subclass's own `checkpointer` property ---------------------------------------------------------
//
// Its value may change between runs (a saver per tenant, per test). A build notes what the property gave and the
// saver made of it in `_property_saver`; each use of the compiled graph that finds the property giving another
// object builds again. A data store is wrapped as the constructor wraps one, once while the property gives it.

// The saver noted for the last build, while the property still gives `given`; null otherwise.
py::object noted_property_saver(py::handle self, py::handle given) {
    py::object noted = py::getattr(self, VP_STR("_property_saver"), py::none());  // set by the first build
    if (PyTuple_Check(noted.ptr()) && PyTuple_GET_ITEM(noted.ptr(), 0) == given.ptr()) {
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(noted.ptr(), 1));
    }
    return py::object();
}

// What the property gives, as a saver: the noted one, else it normalised as the constructor's argument.
py::object property_saver(py::handle self, py::handle given) {
    py::object noted = noted_property_saver(self, given);
    return noted ? noted : normalize_checkpointer(given);
}

// The saver the graph is compiled with: the one a subclass's `checkpointer` property gives, else the pipeline's
// own, else the one made for it (a saver lent to a run takes its place in that run).
py::object own_checkpointer(py::handle self) {
    py::object replaced = note_property_saver(self);
    if (!replaced.is_none()) {
        return replaced;
    }
    adopt_provisioned_checkpointer(self);
    py::object own = self.attr(VP_STR("_checkpointer"));
    return own.is_none() ? self.attr(VP_STR("_provisioned_checkpointer")) : own;
}

void auto_provision_checkpointer(py::handle self) {
    if (!self.attr("_checkpointer").is_none() || !self.attr("_provisioned_checkpointer").is_none()) {
        return;
    }
    if (vp::truthy(self.attr("interrupt_before")) || vp::truthy(self.attr("interrupt_after")) ||
        has_interrupt_step(self)) {
        self.attr("_provisioned_checkpointer") = VP_IMPORT("langgraph.checkpoint.memory", "InMemorySaver")();
    }
}

void set_state_type(py::handle self, py::handle new_state_type) {
    py::object new_type = validate_schema()(new_state_type, py::arg("default") = rag_state());
    py::object current = self.attr("_state_type");
    if (!current.not_equal(new_type)) {
        return;
    }
    self.attr("_state_type_explicit") = py::bool_(true);
    self.attr("_state_type") = new_type;
    const bool was_built = !self.attr("_graph").is_none();
    invalidate(self);
    if (was_built) {
        call_method(self, VP_STR("build_graph"));
    }
}

void add_step(py::handle self, py::handle step) {
    if (!is_step(step)) {
        vp::raise(type_error(), "step must be a pipeline step. Pass a pipeline step and retry.");
    }
    self.attr("steps").attr("append")(step);
    invalidate(self);
}

void clear(py::handle self) {
    self.attr("_steps") = py::list();
    invalidate(self);
}

void invalidate_graph(py::handle self) {
    for (const char *cache_field : {"_graph", "_app", "_subgraph_eligibility", "_inferred_schemas",
                                     "_inferred_schema_step_ids", "_built_steps"}) {
        self.attr(cache_field) = py::none();
    }
    structure_changed();
}

py::object exclusions(py::handle self) {
    if (self.attr("_exclusion_manager").is_none()) {
        self.attr("_exclusion_manager") =
            VP_IMPORT("vorl_pipeline.exclusions.exclusion_manager", "ExclusionManager")(self);
    }
    return self.attr("_exclusion_manager");
}

void apply_exclusions_to_steps(py::handle self, py::handle exclusion_set) {
    check_step_structure(self);
    for (py::handle step : self.attr("steps")) {
        step.attr("apply_exclusions")(exclusion_set);
    }
    // Exclusions change which steps are wired and which keys are inferred.
    invalidate(self);
}

// A setting read at graph build: assigning it drops the built graph and the inferred schemas.
void def_build_setting(vp::ClassBuilder &cls, const char *name, const char *field) {
    cls.def_property(
        name, [field](py::handle self) { return self.attr(field); },
        [field](py::handle self, py::handle value) {
            self.attr(field) = value;
            invalidate(self);
        });
}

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

void compile_graph(py::handle self, py::list steps) {
    // Steps added after construction may need the saver that interrupts resume from.
    call_method(self, VP_STR("_auto_provision_checkpointer"));
    py::tuple schemas = call_method(self, VP_STR("_resolve_graph_schemas"));
    py::object graph = VP_IMPORT("langgraph.graph", "StateGraph")(
        schemas[0], py::arg("context_schema") = self.attr("_context_schema"), py::arg("input_schema") = schemas[1],
        py::arg("output_schema") = schemas[2]);
    py::object logger = self.attr("_logger");
    py::object endpoints = py::list();
    endpoints.attr("append")(VP_IMPORT("langgraph.graph", "START"));
    py::handle terminator = terminator_step();
    bool terminated = false;
    for (py::handle step : steps) {
        if (vp::truthy(step.attr("is_excluded"))) {
            logger.attr("debug")("Skipping excluded step: %s", step.attr("name"));
            continue;
        }
        endpoints = step.attr("add_to_graph")(graph, endpoints);
        if (vp::isinstance(step, terminator)) {
            terminated = true;
            break;
        }
    }
    if (!terminated) {
        VP_IMPORT("vorl_pipeline.utils.graph", "create_edge")(graph, endpoints, VP_IMPORT("langgraph.graph", "END"));
    }
    py::object fallback = self.attr("fallback");
    if (!fallback.is_none()) {
        validate_catch(self.attr("catch"));
        py::object fallback_step = make_fallback_step(fallback, schemas[0]);
        py::object handler =
            VP_IMPORT("functools", "partial")(self.attr("_pipeline_error_handler"), fallback_step);
        graph.attr("set_node_defaults")(py::arg("error_handler") = handler);
    }
    py::object before = checked_interrupt_points(self, "interrupt_before", graph);
    py::object after = checked_interrupt_points(self, "interrupt_after", graph);
    py::object checkpointer = setting_or_refusal([&] { return own_checkpointer(self); });
    // A data-store saver decodes what the graph's schemas and channels declare, and what the states of the
    // nested pipelines declare: those without a saver of their own keep their checkpoints in it.
    py::object data_store_saver = vp::class_if_loaded("vorl_pipeline.pipeline.checkpoint.data_store_saver", "DataStoreSaver");
    if (data_store_saver && vp::isinstance(checkpointer, data_store_saver)) {
        py::list nested_schemas;
        for (py::handle nested : nested_pipelines(self)) {
            for (py::handle schema : call_method(nested, VP_STR("_resolve_graph_schemas"))) {
                nested_schemas.append(schema);
            }
            nested_schemas.append(nested.attr("_context_schema"));
        }
        checkpointer = checkpointer.attr("_with_graph_allowlist")(graph, nested_schemas);
    }
    py::object app = graph.attr("compile")(py::arg("checkpointer") = checkpointer,
                                           py::arg("interrupt_before") = before, py::arg("interrupt_after") = after);
    self.attr("_graph") = graph;
    self.attr("_app") = app;
    call_method(self, VP_STR("_build_subgraph_eligibility"));
}

// Drops what a build made, whole or half: the next use builds again (or fails again).
void drop_build(py::handle self) {
    for (const char *field : {"_graph", "_app", "_subgraph_eligibility", "_built_steps"}) {
        self.attr(field) = py::none();
    }
}

void build_graph(py::handle self) {
    py::list steps = self.attr("steps");
    if (py::len(steps) == 0) {
        self.attr("_logger").attr("warning")("Pipeline has no steps, skipping graph building.");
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
        call_method(self, VP_STR("build_graph"));
    }
    return self.attr("_graph");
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
    py::object inferred = call_method(self, VP_STR("_get_inferred_schemas"));
    return inferred.is_none() ? py::object(py::none()) : inferred.attr("input_type");
}

// The graph takes an explicit input type as its input schema, else its state schema: an inferred input schema
// names only the keys steps read, and filtering the input by it would drop every other key of the state the
// caller passes (a reducer's then starts empty). Tool export still shows the inferred one.
py::object resolve_graph_schemas(py::handle self) {
    py::object inferred = call_method(self, VP_STR("_get_inferred_schemas"));
    py::object state_schema = self.attr("_state_type");
    if (!vp::truthy(self.attr("_state_type_explicit")) && !inferred.is_none()) {
        state_schema = inferred.attr("state_type");
    }
    return py::make_tuple(state_schema, self.attr("_input_type"), self.attr("_output_type"));
}

bool is_schema_class(py::handle schema) {
    return vp::truthy(VP_IMPORT("vorl_pipeline.utils.schema", "is_typeddict_or_basemodel")(schema));
}

void validate_schema_structures(py::handle self, py::handle input_schema, py::handle output_schema) {
    if (!input_schema.is_none() && !is_schema_class(input_schema)) {
        vp::raise(value_error(), "input_schema must be a TypedDict or a Pydantic model. Pass one of these and retry.");
    }
    if (!output_schema.is_none() && !is_schema_class(output_schema)) {
        vp::raise(value_error(),
                  "output_schema must be a TypedDict or a Pydantic model. Pass one of these and retry.");
    }
}

// ---- composition operators -----------------------------------------------------------------------

py::object pipe(py::handle self, py::handle other) {
    if (is_pipeline(other)) {
        if (!self.attr("state_type").is(other.attr("state_type"))) {
            vp::raise(value_error(),
                      "Cannot combine pipelines with different state types. Use pipelines that share the same "
                      "state type.");
        }
    } else if (!is_step(other)) {
        return not_implemented();
    }
    return new_pipeline(concat_steps(self.attr("steps"), other), self.attr("state_type"));
}

py::object left_shift(py::handle self, py::handle other) {
    py::object state_type = self.attr("state_type");
    if (is_step(other)) {
        return new_pipeline(concat_steps(self.attr("steps"), other), state_type, self.attr("recursion_limit"),
                            self.attr("name"));
    }
    if (!is_pipeline(other)) {
        return not_implemented();
    }
    py::set parent_keys(declared_keys(state_type));
    py::dict input_map;
    for (py::handle key : declared_keys(other.attr("state_type"))) {
        if (parent_keys.contains(key)) {
            input_map[key] = key;
        }
    }
    py::object subgraph_step =
        subgraph_factory()(other, py::arg("output_state_map") = VP_IMPORT("copy", "deepcopy")(input_map),
                           py::arg("input_map") = input_map, py::arg("name") = other.attr("name"));
    py::list steps = copy_list(self.attr("steps"));
    steps.append(subgraph_step);
    return new_pipeline(steps, state_type, self.attr("recursion_limit"), self.attr("name"));
}

py::object right_shift(py::handle self, py::handle other) {
    if (is_step(other)) {
        py::list steps;
        steps.append(other);
        py::object intermediate = new_pipeline(steps, self.attr("state_type"), self.attr("recursion_limit"));
        return intermediate.attr("__lshift__")(self);
    }
    if (!is_pipeline(other)) {
        return not_implemented();
    }
    return other.attr("__lshift__")(self);
}

// ---- Mermaid diagram -----------------------------------------------------------------------------

py::object get_step_diagrams(py::handle self) {
    py::object lines = VP_IMPORT("vorl_pipeline.utils.mermaid", "extract_step_diagrams")(self.attr("steps"));
    return py::str("\n").attr("join")(lines);
}

py::object get_base_diagram(py::handle self, py::handle step_diagrams) {
    py::object header = VP_IMPORT("vorl_pipeline.utils.mermaid", "MERMAID_HEADER");
    py::list lines;
    lines.append(header);
    py::object graph = self.attr("graph");
    if (graph.is_none()) {
        return header;
    }
    for (py::handle node : graph.attr("nodes")) {
        lines.append(py::str(vorl::mermaid::node(vp::str_text(node))));
    }
    // An edge a step already draws is left out; lines compare whole, indentation aside.
    py::set drawn;
    for (py::handle line : py::str(step_diagrams).attr("split")("\n")) {
        drawn.add(line.attr("strip")());
    }
    for (py::handle edge : graph.attr("edges")) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(edge);
        py::str text(vorl::mermaid::edge(vp::str_text(pair[0]), vp::str_text(pair[1])));
        if (!drawn.contains(text)) {
            lines.append(text);
        }
    }
    return py::str("\n").attr("join")(lines);
}

py::object get_mermaid_diagram(py::handle self) {
    check_step_structure(self);
    py::object step_diagrams = call_method(self, VP_STR("_get_step_diagrams"));
    py::object base_diagram = self.attr("_get_base_diagram")(step_diagrams);
    return VP_IMPORT("vorl_pipeline.utils.mermaid", "combine_mermaid_diagrams")(base_diagram, step_diagrams);
}

// ---- tool export ---------------------------------------------------------------------------------

const char *const kShapeMessage =
    "input_transform must return a dict with 'input' key and optional 'config' and/or 'context' keys. Return a "
    "dict in this shape from input_transform and retry.";
const char *const kTransformMessage =
    "Error in input_transform. Check that input_transform handles the given input and retry.";

// The pipeline's invocation for the tool's arguments, as the input transform maps them.
py::object start_tool_run(py::handle pipeline, py::handle input_transform, py::handle kwargs) {
    py::object invocation;
    try {
        py::object request = input_transform(kwargs);
        if (!PyDict_Check(request.ptr())) {
            vp::raise(value_error(), "input_transform must return a dictionary. Return a dict from "
                                     "input_transform and retry.");
        }
        py::dict entries = py::reinterpret_borrow<py::dict>(request);
        invocation = VP_IMPORT("vorl_pipeline.types", "PipelineInvocation")(**entries);
    } catch (py::error_already_set &e) {
        py::object cause = vp::catch_exception(e);
        const bool shape = vp::isinstance(cause, VP_IMPORT("pydantic", "ValidationError"));
        vp::raise_from(value_error(), shape ? kShapeMessage : kTransformMessage, cause);
    }
    return pipeline.attr("invoke")(invocation.attr("input"), invocation.attr("config"),
                                   py::arg("context") = invocation.attr("context"));
}

py::object make_tool_func(py::handle pipeline, py::handle input_transform, py::handle output_transform,
                          py::handle output_schema) {
    auto body = [](py::object pipeline, py::object input_transform, py::object output_transform,
                   py::object output_schema, py::dict kwargs) -> Coro {
        py::object run = start_tool_run(pipeline, input_transform, kwargs);
        py::object result = co_await run;
        if (!output_transform.is_none()) {
            result = output_transform(result);
        }
        if (!output_schema.is_none()) {
            result = VP_IMPORT("vorl_pipeline.utils.schema", "filter_output_by_schema")(result, output_schema);
        }
        co_return result;
    };
    vp::Captures captures{py::reinterpret_borrow<py::object>(pipeline), py::reinterpret_borrow<py::object>(input_transform),
                          py::reinterpret_borrow<py::object>(output_transform),
                          py::reinterpret_borrow<py::object>(output_schema)};
    return vp::make_async_function("pipeline_func", "Pipeline.as_tool.<locals>.pipeline_func", kModule, "**kwargs",
                                   std::move(captures), body,
                                   {.doc = "Runs the pipeline once for the tool's arguments."});
}

py::object make_default_input_transform(py::handle pipeline) {
    auto transform = [](py::handle pipeline, py::handle arguments) -> py::object {
        py::dict kwargs = py::reinterpret_borrow<py::dict>(arguments);
        py::dict out;
        if (!pipeline.attr("_context_schema").is_none()) {
            py::object input = kwargs.contains("input") ? py::object(kwargs["input"]) : py::object(py::none());
            if (!vp::truthy(input)) {
                vp::raise(value_error(),
                          "Missing required 'input' key. When using a pipeline with context_schema, provide the "
                          "input data in the 'input' parameter and optional context in the 'context' parameter. "
                          "Example: tool.invoke(input={'key': 'value'}, context={'session_id': 'abc'})");
            }
            out["input"] = input;
            out["config"] = py::none();
            out["context"] = kwargs.contains("context") ? py::object(kwargs["context"]) : py::object(py::none());
            return out;
        }
        const bool only_input = py::len(kwargs) == 1 && kwargs.contains("input");
        out["input"] = only_input ? py::object(kwargs["input"]) : py::object(kwargs);
        out["config"] = py::none();
        return out;
    };
    return vp::make_function("default_input_transform", "Pipeline.as_tool.<locals>.default_input_transform",
                             kModule, "kwargs", vp::Captures{py::reinterpret_borrow<py::object>(pipeline)}, transform,
                             {.doc = "Maps the tool's keyword arguments onto one invocation."});
}

py::object json_schema_of(py::handle schema) {
    return VP_IMPORT("vorl_pipeline.utils.schema", "get_json_schema")(schema);
}

py::object build_default_input_schema(py::handle self) {
    py::object input_schema = json_schema_of(call_method(self, VP_STR("_get_effective_input_type")));
    py::object context_schema = self.attr("_context_schema");
    if (context_schema.is_none()) {
        return input_schema;
    }
    py::dict properties;
    properties["input"] = input_schema;
    properties["context"] = json_schema_of(context_schema);
    py::dict wrapper;
    wrapper["type"] = "object";
    wrapper["properties"] = properties;
    py::list required;
    required.append("input");
    wrapper["required"] = required;
    return wrapper;
}

py::object build_default_tool_func(py::handle self, py::handle output_transform, py::handle output_schema) {
    return self.attr("_build_custom_tool_func")(make_default_input_transform(self), output_transform, output_schema);
}

bool is_valid_input_transform(py::handle self, py::handle transform, py::handle schema) {
    return schema.is_none() || !transform.is_none();
}

py::object create_input_schema_and_func(py::handle self, py::handle input_schema, py::handle input_transform,
                                        py::handle output_transform, py::handle output_schema) {
    if (input_schema.is_none()) {
        return py::make_tuple(call_method(self, VP_STR("_build_default_input_schema")),
                              self.attr("_build_default_tool_func")(output_transform, output_schema));
    }
    if (!vp::truthy(self.attr("_is_valid_input_transform")(input_transform, input_schema))) {
        vp::raise(value_error(), "input_schema requires input_transform. Provide input_transform and retry.");
    }
    py::object schema = json_schema_of(input_schema);
    if (!vp::truthy(schema)) {
        vp::raise(value_error(),
                  "Failed to generate a schema from input_schema. Check that input_schema is a valid TypedDict or "
                  "Pydantic model and retry.");
    }
    py::object func = self.attr("_build_custom_tool_func")(input_transform, output_transform, output_schema);
    return py::make_tuple(schema, func);
}

py::object create_output_schema(py::handle self, py::handle output_schema) {
    py::object schema =
        output_schema.is_none() ? py::object(self.attr("_output_type")) : py::reinterpret_borrow<py::object>(output_schema);
    if (schema.is_none()) {
        return py::none();
    }
    if (vp::truthy(VP_IMPORT("vorl_pipeline.utils.typing_compat", "is_typeddict")(schema))) {
        return VP_IMPORT("pydantic", "TypeAdapter")(schema).attr("json_schema")();
    }
    if (is_class_of(schema, VP_IMPORT("pydantic", "BaseModel"))) {
        return schema.attr("model_json_schema")();
    }
    return py::none();
}

py::object as_tool(py::handle self, py::handle description_given, py::handle input_schema, py::handle output_schema,
                   py::handle input_transform, py::handle output_transform) {
    py::object description = py::reinterpret_borrow<py::object>(description_given);
    self.attr("_validate_schema_structures")(input_schema, output_schema);
    if (call_method(self, VP_STR("_get_effective_input_type")).is_none() && input_schema.is_none()) {
        vp::raise(value_error(),
                  "Pipeline must have an input schema defined to be convertible as a tool. Please provide an "
                  "input_type when creating the Pipeline, or use input_schema with pre_invoke_transform for custom "
                  "tool interfaces.");
    }
    py::object name = self.attr("name");
    if (!vp::truthy(name)) {
        name = py::str(kDefaultToolName);
    }
    if (!vp::truthy(description)) {
        description = py::str("A pipeline tool that processes input through {} step(s).")
                          .format(py::len(self.attr("steps")));
    }
    py::tuple schema_and_func =
        self.attr("_create_input_schema_and_func")(input_schema, input_transform, output_transform, output_schema);
    py::object tool_output_schema = self.attr("_create_output_schema")(output_schema);
    return VP_IMPORT("vorl_core", "Tool")(py::arg("name") = name, py::arg("description") = description,
                                          py::arg("input_schema") = schema_and_func[0],
                                          py::arg("output_schema") = tool_output_schema,
                                          py::arg("func") = schema_and_func[1], py::arg("is_async") = true);
}

// ---- the class -----------------------------------------------------------------------------------

const char *const kPipelineDoc =
    "An ordered list of steps compiled, on first use, into a LangGraph state graph and run as one unit.\n\n"
    "Steps read and write one shared state. The graph is built lazily and kept until the steps or the\n"
    "settings it depends on change. Pipelines combine with `|` (concatenate), `<<` (include a step or nest a\n"
    "pipeline) and `>>` (nest this pipeline into the other operand).";

void define_pipeline(py::module_ module) {
    // A fallback is one step or a list of steps of one class each: `list[MyStep]` is taken, a tuple is not.
    module.attr("_Steps") = VP_IMPORT("typing", "TypeVar")("_Steps", py::arg("bound") = base_step());
    vp::TypeNames types{{"BasePipelineStep", py::reinterpret_borrow<py::object>(base_step())},
                        {"_Steps", module.attr("_Steps")}};
    const vp::TypeNames members = member_types();
    vp::ClassBuilder cls(module, "Pipeline");
    cls.doc(kPipelineDoc)
        .annotate("name", types("str | None"))
        .annotate("recursion_limit", types("int"))
        .annotate("catch", types("tuple[type[Exception], ...]"))
        .def("__init__",
             vp::Signature("self, steps=None, state_type=UNSET, input_type=None, output_type=None, "
                           "context_schema=None, recursion_limit=30, name=None, cache=None, checkpointer=None, "
                           "interrupt_before=None, interrupt_after=None, infer_schema=None, fallback=None, "
                           "catch=EXCEPTION")
                 .def("state_type", py::reinterpret_borrow<py::object>(g_unset))
                 .def("catch", py::make_tuple(py::handle(PyExc_Exception)))
                 .annotate("steps", types("Sequence[BasePipelineStep] | None"))
                 .annotate("state_type", types("type[Any] | None"))
                 .annotate("input_type", types("type[Any] | None"))
                 .annotate("output_type", types("type[Any] | None"))
                 .annotate("context_schema", types("type[Any] | None"))
                 .annotate("recursion_limit", types("int"))
                 .annotate("name", types("str | None"))
                 .annotate("cache", members("CacheConfig | None"))
                 .annotate("interrupt_before", types("Sequence[str] | None"))
                 .annotate("interrupt_after", types("Sequence[str] | None"))
                 .annotate("infer_schema", types("bool | None"))
                 .annotate("fallback", types("BasePipelineStep | list[_Steps] | None")),
             init)
        .def_property("state_type", [](py::handle self) { return self.attr("_state_type"); }, set_state_type,
                      {.doc = "The stored state schema; RAGState when none was given."})
        .def_property("graph", graph_property,
                      {.doc = "The state graph, built on first access; None without steps."})
        .def_property("exclusions", exclusions, {.doc = "The pipeline's exclusion manager."})
        .def_property(
            "composer", [](py::handle self) { return VP_IMPORT("vorl_pipeline.pipeline.composer", "Composer")(self); },
            {.doc = "A new Composer that appends to this pipeline."})
        .def_property(
            "steps", [](py::handle self) { return self.attr("_steps"); },
            [](py::handle self, py::handle steps) {
                self.attr("_steps") = checked_step_list("steps", steps);
                invalidate(self);
            },
            {.doc = "The steps in execution order."});
    cls.def_property("checkpointer", checkpointer_property, set_checkpointer,
                     {.doc = "The saver the pipeline keeps its checkpoints in; inside a nested run, the one its "
                             "parent lends it."});
    def_build_setting(cls, "interrupt_before", "_interrupt_before");
    def_build_setting(cls, "interrupt_after", "_interrupt_after");
    def_build_setting(cls, "fallback", "_fallback");
    cls.def("build_graph", "self", build_graph, {.doc = "Builds and compiles the state graph anew."})
        .def("add_step", "self, step", add_step, {.doc = "Appends one step."})
        .def("clear", "self", clear, {.doc = "Removes all steps."})
        .def("as_tool",
             vp::Signature("self, description=None, input_schema=None, output_schema=None, input_transform=None, "
                           "output_transform=None")
                 .annotate("description", types("str | None"))
                 .annotate("input_schema", types("type[Any] | None"))
                 .annotate("output_schema", types("type[Any] | None"))
                 .annotate("input_transform", types("Callable[..., Any] | None"))
                 .annotate("output_transform", types("Callable[..., Any] | None"))
                 .returns(members("Tool")),
             as_tool, {.doc = "Exports the pipeline as a tool record."})
        .def_staticmethod("_normalize_interrupt_points", "value", normalize_interrupt_points)
        .def_staticmethod("_normalize_checkpointer", "checkpointer", normalize_checkpointer)
        .def("_auto_provision_checkpointer", "self", auto_provision_checkpointer)
        .def("_invalidate_graph", "self", invalidate_graph)
        .def("_resolve_graph_schemas", "self", resolve_graph_schemas)
        .def("_get_effective_input_type", "self", get_effective_input_type)
        .def("_get_inferred_schemas", "self", get_inferred_schemas)
        .def("_ensure_app_compiled", "self", [](py::handle self) { return ensure_app_compiled(self); })
        .def("_is_valid_input_transform", "self, transform, schema", is_valid_input_transform)
        .def("_validate_schema_structures", "self, input_schema, output_schema", validate_schema_structures)
        .def("_apply_exclusions_to_steps", "self, exclusion_set", apply_exclusions_to_steps)
        .def("_create_input_schema_and_func", "self, input_schema, input_transform, output_transform, output_schema",
             create_input_schema_and_func)
        .def("_create_output_schema", "self, output_schema", create_output_schema)
        .def("_build_default_input_schema", "self", build_default_input_schema)
        .def("_build_default_tool_func", "self, output_transform=None, output_schema=None", build_default_tool_func)
        .def("_build_custom_tool_func", "self, input_transform, output_transform=None, output_schema=None",
             make_tool_func)
        .def("get_mermaid_diagram", vp::Signature("self").returns(types("str")), get_mermaid_diagram,
             {.doc = "The pipeline as a Mermaid flowchart."})
        .def("_get_base_diagram", "self, step_diagrams", get_base_diagram)
        .def("_get_step_diagrams", "self", get_step_diagrams)
        .def("__or__", "self, other", pipe)
        .def("__lshift__", "self, other", left_shift)
        .def("__rshift__", "self, other", right_shift);
    add_run_config_members(module, cls);
    add_thread_id_members(cls);
    add_graph_run_members(cls);
    add_span_members(module, cls);
    add_fallback_members(cls);
    add_debug_trace_members(module, cls);
    add_checkpoint_members(cls);
    add_fast_path_members(module, cls);
    add_invocation_members(cls);
    g_pipeline_class = cls.build().release().ptr();
}

}  // namespace

vp::TypeNames member_types() {
    return {{"BasePipelineStep", py::reinterpret_borrow<py::object>(base_step())},
            {"CacheConfig", VP_IMPORT("vorl_pipeline.types", "CacheConfig")},
            {"Command", VP_IMPORT("langgraph.types", "Command")},
            {"StateSnapshot", VP_IMPORT("langgraph.types", "StateSnapshot")},
            {"AsyncIterator", VP_IMPORT("collections.abc", "AsyncIterator")},
            {"Tool", VP_IMPORT("vorl_core", "Tool")}};
}

py::object subclass_checkpointer(py::handle self) {
    return resolves_to_base(self, Member::checkpointer) ? py::object(py::none()) : self.attr(VP_STR("checkpointer"));
}

py::object checkpointer_of(py::handle self) {
    if (resolves_to_base(self, Member::checkpointer)) {
        return checkpointer_property(self);
    }
    py::object given = self.attr(VP_STR("checkpointer"));
    py::object lent = given.is_none() ? lent_checkpointer(self) : py::object();
    return lent ? lent : given;
}

py::object note_property_saver(py::handle self) {
    if (resolves_to_base(self, Member::checkpointer)) {
        return py::none();
    }
    py::object given = self.attr(VP_STR("checkpointer"));
    py::object saver = property_saver(self, given);
    self.attr(VP_STR("_property_saver")) = py::make_tuple(given, saver);
    return saver;
}

void drop_build_if_property_saver_changed(py::handle self) {
    if (!resolves_to_base(self, Member::checkpointer) &&
        !noted_property_saver(self, self.attr(VP_STR("checkpointer")))) {
        drop_build(self);
    }
}

py::object checkpointer_as_saver(py::handle self) {
    py::object given = checkpointer_of(self);
    return resolves_to_base(self, Member::checkpointer) ? given : property_saver(self, given);
}

py::object ensure_app_compiled(py::handle self, py::handle steps) {
    adopt_provisioned_checkpointer(self);  // a graph compiled in a run lent a saver runs on its own now
    drop_caches_if_steps_changed(self, steps);
    drop_build_if_property_saver_changed(self);
    if (VP_FIELD(self, "_app").is_none()) {
        call_method(self, VP_STR("build_graph"));
    }
    py::object app = VP_FIELD(self, "_app");
    if (app.is_none()) {
        vp::raise(runtime_error(),
                  "Pipeline has steps but failed to compile. Check the pipeline steps and their inputs, then retry.");
    }
    return app;
}

bool is_pipeline(py::handle obj) { return vp::isinstance(obj, pipeline_class()); }
bool is_step(py::handle obj) { return vp::isinstance(obj, base_step()); }

}  // namespace vorl::pipeline

VP_MODULE("vorl_pipeline.pipeline.pipeline", false) {
    namespace py = pybind11;
    using namespace vorl::pipeline;
    module.doc() = "The Pipeline: steps compiled into a LangGraph state graph and run as one unit.";
    vp::ClassBuilder unset(module, "_Unset");  // "not given", told apart from None; help() shows it by name
    unset.doc("The default of an argument that was not given.")
        .def("__repr__", "self", [](py::handle) { return py::str("UNSET"); });
    g_unset = unset.build()().release().ptr();
    module.attr("_UNSET") = py::handle(g_unset);
    module.attr("INDENTATION") = py::str("    ");
    module.attr("DEFAULT_TOOL_NAME") = py::str(kDefaultToolName);
    define_pipeline(module);
}
