// The Pipeline class: its construction and settings, step list, and the compiled state graph kept until they
// change. The members of the other concerns (the graph's build, the composition operators, the diagram, tool
// export, invoke, state operations, ...) are added by the module's parts, pipeline.<concern>.cpp.
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"
#include "vorl_pipeline/utils/optional_extras.hpp"

#include <utility>

namespace vorl::pipeline {
namespace {
using vp::Args;

// Module objects kept for the life of the process (never released at exit).
PyObject *g_unset = nullptr;
// Null until the last statement of define_pipeline stores the built class. pipeline_class() hands
// out a borrowed handle to it, which is_pipeline and new_pipeline depend on.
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


py::object call_method(py::handle self, py::handle name) { return self.attr(name)(); }

// ---- shared helpers ------------------------------------------------------------------------------

void invalidate(py::handle self) { call_method(self, VP_STR("_invalidate_graph")); }

// ---- construction and settings -------------------------------------------------------------------

void init(Args &a) {
    const py::object &self = a["self"], &state_type = a["state_type"], &cache = a["cache"];
    const py::object &fallback = a["fallback"], &catch_filter = a["catch"];
    // The step list and the settings are checked before the first attribute is written, so an
    // argument refused here leaves no half-filled fields behind. The sentinel is passed along so
    // that an argument not given can be told from None.
    py::object steps = checked_step_list("steps", a["steps"]);
    check_pipeline_settings(a, g_unset);

    self.attr("name") = a["name"];
    self.attr("_steps") = steps;
    self.attr("recursion_limit") = a["recursion_limit"];
    // Both an omitted state_type and an explicit None count as not explicit, and both lead to
    // RAGState below.
    const bool explicit_state = state_type.ptr() != g_unset && !state_type.is_none();
    self.attr("_state_type_explicit") = py::bool_(explicit_state);
    self.attr("_infer_schema") = a["infer_schema"];
    // Written straight to the field: the property's setter would read `_provisioned_checkpointer`,
    // which is set further down, and would invalidate a graph whose cache fields do not exist yet.
    self.attr("_checkpointer") = normalize_checkpointer(a["checkpointer"]);
    self.attr("_interrupt_before") = a["interrupt_before"];
    self.attr("_interrupt_after") = a["interrupt_after"];
    self.attr("_fallback") = fallback;
    // This pair of checks runs only when there is a fallback, since the filter says which
    // exceptions lead to it.
    if (!fallback.is_none()) {
        validate_catch(catch_filter);
        check_fallback(fallback);
    }
    self.attr("catch") = catch_filter;
    py::object chosen_state = explicit_state ? state_type : py::reinterpret_borrow<py::object>(rag_state());
    self.attr("_state_type") = validate_schema()(chosen_state, py::arg("default") = rag_state());
    for (auto [field, argument] : {std::pair{"_input_type", "input_type"}, std::pair{"_output_type", "output_type"},
                                   std::pair{"_context_schema", "context_schema"}}) {
        py::object schema = a[argument];
        self.attr(field) = validate_schema()(schema, py::arg("allow_none") = true);
    }
    // None in these fields means "not computed yet"; ensure_app_compiled builds when it finds
    // `_app` None. invalidate_graph later resets six of these eight, while `_step_structure` and
    // `_fallback_input_keys` keep their values through it.
    for (const char *cache_field : {"_inferred_schemas", "_inferred_schema_step_ids", "_graph", "_app",
                                     "_subgraph_eligibility", "_built_steps", "_step_structure",
                                     "_fallback_input_keys"}) {
        self.attr(cache_field) = py::none();
    }
    self.attr("_named_dropped_keys") = py::set();  // input keys a warning already named
    // The logger takes the name of the instance's own type, so a subclass logs under its own name.
    py::object class_name = py::str(vp::type_name(self));
    py::object logger_manager = VP_IMPORT("vorl_core.utils.logger_manager", "LoggerManager")();
    self.attr("_logger") = logger_manager.attr("get_logger")(class_name);
    // This must be set before the call below, which makes a saver only if both `_checkpointer` and
    // this field are None. That call also looks at the interrupt settings and the steps, so it has
    // to come after those are stored.
    self.attr("_provisioned_checkpointer") = py::none();
    call_method(self, VP_STR("_auto_provision_checkpointer"));
    self.attr("_exclusion_manager") = py::none();
    self.attr("_exclusions") = py::none();
    self.attr("_debug_tracing_enabled") = py::bool_(false);
    self.attr("_cache_wrapper") = py::none();

    // The optional package is checked only when a cache is configured, so a pipeline without one
    // can be constructed without it.
    if (!cache.is_none()) {
        py::object name = self.attr("name");
        vorl::extras::with_extra("cache", [] {
            vp::call_with_names(check_optional_packages(), py::make_tuple(VP_STR("extras")), py::str("vorl_datastore"),
                                py::str("cache"));
        });
        // The cached function's name comes from the pipeline's name: "qa" gives "pipeline_qa", and
        // an unnamed pipeline gives "pipeline_None".
        py::object decorator = cache.attr("store").attr("cache")(
            py::arg("key_func") = cache.attr("key_func"), py::arg("name") = py::str("pipeline_") + py::str(name));
        // The decorator receives the method bound to this instance, so each pipeline with a cache
        // holds a wrapper of its own.
        self.attr("_cache_wrapper") = decorator(self.attr("_invoke_impl"));
    }
}

// Changes the schema and drops what was built from the old one. The new type is validated before
// anything is touched, so a refused type leaves the pipeline as it was.
void set_state_type(py::handle self, py::handle new_state_type) {
    py::object new_type = validate_schema()(new_state_type, py::arg("default") = rag_state());
    py::object current = self.attr("_state_type");
    // Assigning an equal type is a no-op: the built graph is kept, and so is the explicit flag,
    // even if the current type was only the default.
    if (!current.not_equal(new_type)) {
        return;
    }
    self.attr("_state_type_explicit") = py::bool_(true);
    self.attr("_state_type") = new_type;
    // This has to be read before invalidate, which sets `_graph` to None and would make the answer
    // false every time.
    const bool was_built = !self.attr("_graph").is_none();
    invalidate(self);
    // A pipeline that already had a graph is rebuilt at once, so a build error caused by the new
    // type surfaces at the assignment. One never built stays lazy.
    if (was_built) {
        call_method(self, VP_STR("build_graph"));
    }
}

void add_step(py::handle self, py::handle step) {
    if (!is_step(step)) {
        vp::raise(type_error(), "step must be a pipeline step. Pass a pipeline step and retry.");
    }
    // The `steps` getter returns the stored list itself, so this appends in place. That bypasses
    // the property's setter, which is why the graph must be invalidated explicitly on the next
    // line.
    self.attr("steps").attr("append")(step);
    invalidate(self);
}

void clear(py::handle self) {
    // A new list replaces the old one instead of emptying it, so a caller still holding the list
    // from `steps` keeps its items, but edits to that list no longer reach the pipeline.
    self.attr("_steps") = py::list();
    invalidate(self);
}

// The full reset, for changes that can affect both the wiring and the inferred schemas. drop_build
// is the narrower one and leaves the schemas alone.
void invalidate_graph(py::handle self) {
    for (const char *cache_field : {"_graph", "_app", "_subgraph_eligibility", "_inferred_schemas",
                                     "_inferred_schema_step_ids", "_built_steps"}) {
        self.attr(cache_field) = py::none();
    }
    // The call takes no pipeline, so it is a notice to the whole process and not to this instance
    // alone.
    structure_changed();
}

py::object exclusions(py::handle self) {
    // The manager is made on first access and then kept, so later reads return the same object
    // with the state it has gathered. It is not reset by invalidate_graph.
    if (self.attr("_exclusion_manager").is_none()) {
        self.attr("_exclusion_manager") =
            VP_IMPORT("vorl_pipeline.exclusions.exclusion_manager", "ExclusionManager")(self);
    }
    return self.attr("_exclusion_manager");
}

void apply_exclusions_to_steps(py::handle self, py::handle exclusion_set) {
    // The structure is checked before the loop, so if the check raises, no step has received the
    // new exclusions and the built graph is still there.
    check_step_structure(self);
    for (py::handle step : self.attr("steps")) {
        step.attr("apply_exclusions")(exclusion_set);
    }
    // Exclusions change which steps are wired and which keys are inferred.
    invalidate(self);
}

// A setting read at graph build: assigning it drops the built graph and the inferred schemas.
void def_build_setting(vp::ClassBuilder &cls, const char *name, const char *field) {
    // The lambdas capture the `field` pointer, not a copy of its text, so callers must pass
    // strings that live as long as the class, such as the literals used in define_pipeline.
    cls.def_property(
        name, [field](py::handle self) { return self.attr(field); },
        [field](py::handle self, py::handle value) {
            self.attr(field) = value;
            invalidate(self);
        });
}

// ---- the class -----------------------------------------------------------------------------------

const char *const kPipelineDoc =
    "An ordered list of steps compiled, on first use, into a LangGraph state graph and run as one unit.\n\n"
    "Steps read and write one shared state. The graph is built lazily and kept until the steps or the\n"
    "settings it depends on change. Pipelines combine with `|` (concatenate), `<<` (include a step or nest a\n"
    "pipeline) and `>>` (nest this pipeline into the other operand).";

void define_pipeline(vp::Module module) {
    // A fallback is one step or a list of steps of one class each: `list[MyStep]` is taken, a tuple is not.
    module.attr("_Steps") = vp::call_with_names(VP_IMPORT("typing", "TypeVar"), py::make_tuple(VP_STR("bound")),
                                                py::str("_Steps"), base_step());
    // Two name tables serve the annotations: this small one for the common types, and `members`
    // for those that need the checkpoint, cache and data store classes.
    vp::TypeNames types{{"BasePipelineStep", py::reinterpret_borrow<py::object>(base_step())},
                        {"_Steps", module.attr("_Steps")}};
    const vp::TypeNames members = member_types();
    vp::ClassBuilder cls(module, "Pipeline");
    // UNSET and EXCEPTION in the signature text below are only names; the two `.def` calls on the
    // signature supply the objects behind them. g_unset must therefore exist before this runs.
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
                 .annotate("checkpointer", members("BaseCheckpointSaver | BaseDataStore | None"))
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
            "steps", {.get = types("list[BasePipelineStep]"), .set = types("Sequence[BasePipelineStep] | None")},
            [](py::handle self) { return self.attr("_steps"); },
            [](py::handle self, py::handle steps) {
                // The check runs first, so a refused value leaves both the old steps and the built
                // graph in place.
                self.attr("_steps") = checked_step_list("steps", steps);
                invalidate(self);
            },
            {.doc = "The steps in execution order."});
    def_build_setting(cls, "interrupt_before", "_interrupt_before");
    def_build_setting(cls, "interrupt_after", "_interrupt_after");
    def_build_setting(cls, "fallback", "_fallback");
    // The lambda around ensure_app_compiled exposes it to Python with `self` alone, hiding its C++
    // `steps` parameter.
    cls.def("build_graph", "self", build_graph, {.doc = "Builds and compiles the state graph anew."})
        .def("add_step", "self, step", add_step, {.doc = "Appends one step."})
        .def("clear", "self", clear, {.doc = "Removes all steps."})
        .def_staticmethod("_normalize_interrupt_points", "value", normalize_interrupt_points)
        .def("_invalidate_graph", "self", invalidate_graph)
        .def("_ensure_app_compiled", "self", [](py::handle self) { return ensure_app_compiled(self); })
        .def("_apply_exclusions_to_steps", "self, exclusion_set", apply_exclusions_to_steps);
    // Each part adds its members to the same builder, so all of these calls must come before
    // `cls.build()`.
    add_graph_build_members(cls);
    add_diagram_members(cls);
    add_composition_members(cls);
    add_run_config_members(module, cls);
    add_thread_id_members(cls);
    add_graph_run_members(cls);
    add_span_members(module, cls);
    add_fallback_members(cls);
    add_debug_trace_members(module, cls);
    add_checkpointer_members(cls);
    add_checkpoint_members(cls);
    add_resume_members(cls);
    add_history_members(cls);
    add_tool_members(module, cls);
    add_eligibility_members(module, cls);
    add_fast_path_members(module, cls);
    add_invocation_members(cls);
    // release() gives up ownership without dropping the reference, so the global keeps the class
    // alive.
    g_pipeline_class = cls.build().release().ptr();
}

}  // namespace

// Accepts what an `except` clause takes as a tuple, narrowed to Exception: (ValueError, KeyError)
// passes, while [ValueError], an empty tuple and (KeyboardInterrupt,) are refused, the last
// because it derives from BaseException only.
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

// Brings the accepted forms down to None, "*" or a new list: "ask" becomes ["ask"], ("a", "b")
// becomes ["a", "b"], and None and "*" stay as they are.
py::object normalize_interrupt_points(py::handle value) {
    if (value.is_none()) {
        return py::none();
    }
    // Strings must be handled before the copy at the end: a string is itself iterable, so "ask"
    // would turn into ["a", "s", "k"].
    if (PyUnicode_Check(value.ptr())) {
        if (py::str(value).equal(py::str("*"))) {
            return py::str("*");
        }
        py::list one;
        one.append(value);
        return one;
    }
    check_interrupt_points_shape("interrupt points", value);
    // The copy keeps later edits to the caller's own list from changing the result.
    return copy_list(value);
}

// A new list of the items of an iterable.
py::list copy_list(py::handle steps) {
    // Takes any iterable, and a mapping yields its keys, which declared_keys relies on. On failure
    // it returns null with the Python error set, which the throw then carries; on success the
    // reference is new, hence the steal.
    PyObject *copy = PySequence_List(steps.ptr());
    if (!copy) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::list>(copy);
}

// Builds a plain Pipeline, even when the operands belong to a subclass. A null handle means "not
// given" and leaves the constructor's default, 30 for the recursion limit; Python's None is not
// null, so a name of None is passed on as such.
py::object new_pipeline(py::list steps, py::handle state_type, py::handle recursion_limit, py::handle name) {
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

vp::TypeNames member_types() {
    return {{"BasePipelineStep", py::reinterpret_borrow<py::object>(base_step())},
            {"CacheConfig", VP_IMPORT("vorl_pipeline.types", "CacheConfig")},
            {"Command", VP_IMPORT("langgraph.types", "Command")},
            {"StateSnapshot", VP_IMPORT("langgraph.types", "StateSnapshot")},
            {"AsyncIterator", VP_IMPORT("collections.abc", "AsyncIterator")},
            {"Tool", VP_IMPORT("vorl_core", "Tool")},
            {"BaseCheckpointSaver", VP_IMPORT("langgraph.checkpoint.base", "BaseCheckpointSaver")},
            {"BaseDataStore", VP_IMPORT("vorl_datastore.data_store.base", "BaseDataStore")}};
}

// Forgets the compiled graph but keeps the inferred schemas and sends no structure notice. That
// suits a change of saver, where the steps, and so the keys inferred from them, are the same.
void drop_build(py::handle self) {
    for (const char *field : {"_graph", "_app", "_subgraph_eligibility", "_built_steps"}) {
        self.attr(field) = py::none();
    }
}

// Gives the compiled graph, building it if needed. The three calls at the top come before the test
// of `_app` because each may change what a kept graph was built from; testing first could return a
// graph for an older step list or another saver.
py::object ensure_app_compiled(py::handle self, py::handle steps) {
    adopt_provisioned_checkpointer(self);  // a graph compiled in a run lent a saver runs on its own now
    // Needed because a caller can edit the list from `steps` in place, which no setter sees.
    drop_caches_if_steps_changed(self, steps);
    drop_build_if_property_saver_changed(self);
    if (VP_FIELD(self, "_app").is_none()) {
        call_method(self, VP_STR("build_graph"));
    }
    // The field is read again because build_graph leaves its result on the instance. It can still
    // be None after a build, and callers are promised a usable graph, so that case raises.
    py::object app = VP_FIELD(self, "_app");
    if (app.is_none()) {
        vp::raise(runtime_error(),
                  "Pipeline has steps but failed to compile. Check the pipeline steps and their inputs, then retry.");
    }
    return app;
}

// Instances of subclasses count too, as with Python's isinstance.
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
    // The class is built and called once, and the reference is kept for good. init recognises an
    // omitted state_type by comparing pointers with this one object, so another `_Unset()`
    // instance would not count as "not given".
    g_unset = unset.build()().release().ptr();
    // Exposes that same object, so Python code can test for it with `is`.
    module.attr("_UNSET") = py::handle(g_unset);
    module.attr("INDENTATION") = py::str("    ");
    // Comes last because the constructor's signature takes g_unset as the default of state_type.
    define_pipeline(module);
}
