// Pipeline members: whether a pipeline nested in another one qualifies for the direct run (its steps in sequence,
// without a graph), and the record of that answer kept until the steps or the saver change.
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"

namespace vorl::pipeline {
namespace {

// Decides by elimination: the state schema, the steps and the pipeline's own settings are tested
// in turn, and one failed test is enough for a no. The query returns the recorded answer if there
// is one and otherwise works it out without storing it. The build method is what stores it: it
// clears the record, asks the query afresh and saves the result together with the state's key
// names. The schema used for the test and for the key names is the first item of the resolved
// graph schemas.
py::object resolved_state_schema(py::handle self) { return self.attr("_resolve_graph_schemas")()[py::int_(0)]; }

// Searches nested arguments too: list[Annotated[int, f]] has the origin list, so the search goes
// into its argument and finds the metadata there. A plain int has no arguments and ends the
// recursion with false.
bool has_annotated_metadata(py::handle annotation) {
    if (VP_IMPORT("typing", "get_origin")(annotation).is(VP_IMPORT("typing", "Annotated"))) {
        return true;
    }
    for (py::handle argument : VP_IMPORT("typing", "get_args")(annotation)) {
        if (has_annotated_metadata(argument)) {
            return true;
        }
    }
    return false;
}

// The resolved annotations of `schema`, or None when they cannot be resolved.
py::object resolved_annotations(py::handle schema) {
    try {
        // Without include_extras the Annotated wrappers would be stripped, and the metadata search
        // would find nothing in any schema.
        return VP_IMPORT("typing", "get_type_hints")(schema, py::arg("include_extras") = true);
    } catch (py::error_already_set &e) {
        // These two errors, for example from a forward reference to an unknown name, count as "not
        // resolvable"; others go on to the caller.
        if (e.matches(PyExc_NameError) || e.matches(PyExc_TypeError)) {
            return py::none();
        }
        throw;
    }
}

// Passes only a TypedDict without separate input, output or context types and without Annotated
// metadata. LangGraph reads reducers from that metadata, and a run without a graph has no channels
// to apply them.
bool has_plain_subgraph_state(py::handle self) {
    py::object schema = resolved_state_schema(self);
    if (!vp::truthy(VP_IMPORT("vorl_pipeline.utils.typing_compat", "is_typeddict")(schema))) {
        return false;
    }
    for (const char *field : {"_input_type", "_output_type", "_context_schema"}) {
        if (!self.attr(field).is_none()) {
            return false;
        }
    }
    py::object hints = resolved_annotations(schema);
    if (hints.is_none()) {
        return false;
    }
    for (py::handle annotation : hints.attr("values")()) {
        if (has_annotated_metadata(annotation)) {
            return false;
        }
    }
    return true;
}

// The parameter must be named "config" and be fillable by position: (state, config) passes, while
// (state, *, config) and (state, **kwargs) do not.
bool parameter_accepts_config(py::handle signature) {
    const py::object &parameter = VP_IMPORT("inspect", "Parameter");
    for (py::handle p : signature.attr("parameters").attr("values")()) {
        if (equals(p.attr("name"), py::str("config")) && (p.attr("kind").is(parameter.attr("POSITIONAL_ONLY")) ||
                                                          p.attr("kind").is(parameter.attr("POSITIONAL_OR_KEYWORD")))) {
            return true;
        }
    }
    return false;
}

bool step_supports_direct_execution(py::handle self, py::handle step) {
    // An excluded step is accepted before any other test, so neither its signatures nor its
    // children can rule the pipeline out.
    if (vp::truthy(step.attr("is_excluded"))) {
        return true;
    }
    // Both entry points must take the config. An entry that is not callable or has no readable
    // signature makes the step unfit, but a missing attribute raises.
    for (const char *entry : {"execute", "execute_direct"}) {
        py::object signature;
        try {
            signature = VP_IMPORT("inspect", "signature")(step.attr(entry));
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) {
                return false;
            }
            throw;
        }
        if (!vp::truthy(self.attr("_parameter_accepts_config")(signature))) {
            return false;
        }
    }
    if (!step.attr("retry_policy").is_none()) {
        return false;
    }
    // These steps steer the path through the graph, which a plain run in sequence cannot follow.
    if (vp::isinstance(step, VP_IMPORT("vorl_pipeline.steps.goto_step", "GoToStep")) ||
        vp::isinstance(step, VP_IMPORT("vorl_pipeline.steps.terminator_step", "TerminatorStep")) ||
        vp::isinstance(step, VP_IMPORT("vorl_pipeline.steps.while_do_step", "WhileDoStep"))) {
        return false;
    }
    if (vp::isinstance(step, VP_IMPORT("vorl_pipeline.steps.parallel_step", "ParallelStep")) &&
        !vp::truthy(step.attr("squash"))) {
        return false;
    }
    // Children are tested by the same method, so a loop two composites deep still rules out the
    // whole pipeline. A subgraph step is exempt and its children are not looked at.
    if (vp::isinstance(step, VP_IMPORT("vorl_pipeline.steps.composite_step", "BaseCompositeStep")) &&
        !vp::isinstance(step, VP_IMPORT("vorl_pipeline.steps.subgraph_step", "SubgraphStep"))) {
        for (py::handle child : step.attr("_get_child_steps")()) {
            if (!vp::truthy(self.attr("_step_supports_direct_subgraph_execution")(child))) {
                return false;
            }
        }
    }
    return true;
}

// An empty list of steps passes here; the caller refuses it by its own length test.
bool steps_support_direct_execution(py::handle self) {
    for (py::handle step : self.attr("steps")) {
        if (!vp::truthy(self.attr("_step_supports_direct_subgraph_execution")(step))) {
            return false;
        }
    }
    return true;
}

bool supports_subgraph_fast_path(py::handle self) {
    // This must come before the record is read, or an answer made for other steps could be
    // returned.
    drop_caches_if_steps_changed(self);
    py::object record = self.attr("_subgraph_eligibility");
    if (!record.is_none()) {
        return vp::truthy(record.attr("eligible"));
    }
    py::object steps = self.attr("steps");
    // The tests stop at the first failure, so an empty pipeline is refused before its schema is
    // resolved.
    return py::len(steps) > 0 && vp::truthy(self.attr("_has_plain_subgraph_state")()) &&
           vp::truthy(self.attr("_steps_support_direct_subgraph_execution")()) &&
           // the pipeline's own saver: one lent to the run in progress leaves the direct run possible
           self.attr("_cache_wrapper").is_none() && self.attr("_checkpointer").is_none() &&
           subclass_checkpointer(self).is_none() && !vp::truthy(self.attr("interrupt_before")) &&
           !vp::truthy(self.attr("interrupt_after")) && !has_interrupt_step(self) &&
           !vp::truthy(self.attr("_debug_tracing_enabled")) && self.attr("fallback").is_none();
}

void build_subgraph_eligibility(py::handle self) {
    drop_caches_if_steps_changed(self);
    // The old record has to go before the query below, which would otherwise return the recorded
    // answer instead of testing again. If a test raises, the record stays None.
    self.attr("_subgraph_eligibility") = py::none();
    note_property_saver(self);  // a later run tells by it whether the record still holds
    bool eligible = vp::truthy(self.attr("_supports_subgraph_fast_path")());
    py::object keys = py::none();
    if (eligible) {
        // the keys the graph run keeps: those of the resolved (possibly inferred) state schema
        keys = py::frozenset(resolved_annotations(resolved_state_schema(self)));
    }
    // A no is recorded with None for the keys, which the record accepts only in that case.
    self.attr("_subgraph_eligibility") = vp::call(module_attr("_SubgraphEligibility"), py::bool_(eligible), keys);
    note_built_steps(self);
}

void define_eligibility_record(vp::Module module) {
    py::handle str_type(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::handle frozenset_type(reinterpret_cast<PyObject *>(&PyFrozenSet_Type));
    // The order matters: a dataclass field without a default has to precede one with a default.
    py::list fields;
    fields.append(py::make_tuple("eligible", py::handle(reinterpret_cast<PyObject *>(&PyBool_Type))));
    fields.append(py::make_tuple("state_keys", VP_IMPORT("typing", "Optional")[frozenset_type[str_type]],
                                 VP_IMPORT("dataclasses", "field")(py::arg("default") = py::none())));
    py::dict namespace_;
    // The generated __init__ calls this hook, so the rule is checked whenever a record is created,
    // and the frozen record cannot be reassigned afterwards. An empty set of keys is accepted;
    // only None is refused.
    namespace_["__post_init__"] =
        vp::make_function("__post_init__", "_SubgraphEligibility.__post_init__", kModule, "self", [](py::handle self) {
            if (vp::truthy(self.attr("eligible")) && self.attr("state_keys").is_none()) {
                refuse("state_keys must be provided when eligible is True. Pass state_keys or set eligible to False.");
            }
        });
    module.attr("_SubgraphEligibility") = VP_IMPORT("dataclasses", "make_dataclass")(
        "_SubgraphEligibility", fields, py::arg("namespace") = namespace_, py::arg("frozen") = true,
        py::arg("slots") = true, py::arg("module") = kModule);
}

}  // namespace

// The schema and step tests and the config check are called through self, so overriding them
// changes the answer. The metadata search is called directly as a C++ function, so an override of
// its Python name has no effect on the schema test.
void add_eligibility_members(vp::Module module, vp::ClassBuilder &pipeline) {
    define_eligibility_record(module);
    pipeline.def("_build_subgraph_eligibility", "self", build_subgraph_eligibility)
        .def("_supports_subgraph_fast_path", "self", supports_subgraph_fast_path)
        .def("_has_plain_subgraph_state", "self", has_plain_subgraph_state)
        .def_staticmethod("_has_annotated_metadata", "annotation", has_annotated_metadata)
        .def("_steps_support_direct_subgraph_execution", "self", steps_support_direct_execution)
        .def("_step_supports_direct_subgraph_execution", "self, step", step_supports_direct_execution)
        .def_staticmethod("_parameter_accepts_config", "signature", parameter_accepts_config);
}

}  // namespace vorl::pipeline
