// The Pipeline class: its construction and settings, step list, lazily built and compiled state graph,
// graph schemas with key-only inference and composition operators.
// The members of the other concerns (the diagram, tool export, invoke, state operations, ...) are added by the
// module's parts, pipeline.<concern>.cpp.
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"
#include "vorl_pipeline/utils/optional_extras.hpp"

namespace vorl::pipeline {
namespace {
using vp::Args;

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
    py::object class_name = py::str(vp::type_name(self));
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

// ---- the class -----------------------------------------------------------------------------------

const char *const kPipelineDoc =
    "An ordered list of steps compiled, on first use, into a LangGraph state graph and run as one unit.\n\n"
    "Steps read and write one shared state. The graph is built lazily and kept until the steps or the\n"
    "settings it depends on change. Pipelines combine with `|` (concatenate), `<<` (include a step or nest a\n"
    "pipeline) and `>>` (nest this pipeline into the other operand).";

void define_pipeline(vp::Module module) {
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
    def_build_setting(cls, "interrupt_before", "_interrupt_before");
    def_build_setting(cls, "interrupt_after", "_interrupt_after");
    def_build_setting(cls, "fallback", "_fallback");
    cls.def("build_graph", "self", build_graph, {.doc = "Builds and compiles the state graph anew."})
        .def("add_step", "self, step", add_step, {.doc = "Appends one step."})
        .def("clear", "self", clear, {.doc = "Removes all steps."})
        .def_staticmethod("_normalize_interrupt_points", "value", normalize_interrupt_points)
        .def("_invalidate_graph", "self", invalidate_graph)
        .def("_resolve_graph_schemas", "self", resolve_graph_schemas)
        .def("_get_effective_input_type", "self", get_effective_input_type)
        .def("_get_inferred_schemas", "self", get_inferred_schemas)
        .def("_ensure_app_compiled", "self", [](py::handle self) { return ensure_app_compiled(self); })
        .def("_validate_schema_structures", "self, input_schema, output_schema", validate_schema_structures)
        .def("_apply_exclusions_to_steps", "self, exclusion_set", apply_exclusions_to_steps);
    add_diagram_members(cls);
    cls.def("__or__", "self, other", pipe)
        .def("__lshift__", "self, other", left_shift)
        .def("__rshift__", "self, other", right_shift);
    add_run_config_members(module, cls);
    add_thread_id_members(cls);
    add_graph_run_members(cls);
    add_span_members(module, cls);
    add_fallback_members(cls);
    add_debug_trace_members(module, cls);
    add_checkpoint_members(cls);
    add_tool_members(module, cls);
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

void drop_build(py::handle self) {
    for (const char *field : {"_graph", "_app", "_subgraph_eligibility", "_built_steps"}) {
        self.attr(field) = py::none();
    }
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
    define_pipeline(module);
}
