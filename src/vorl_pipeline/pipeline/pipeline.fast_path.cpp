// Pipeline members: a pipeline nested in another one, run directly (its steps in sequence, without a graph)
// when it qualifies, and through its own invocation otherwise.
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"

namespace vorl::pipeline {
namespace {

// ---- eligibility ----------------------------------------------------------------------------------------

py::object resolved_state_schema(py::handle self) { return self.attr("_resolve_graph_schemas")()[py::int_(0)]; }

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
        return VP_IMPORT("typing", "get_type_hints")(schema, py::arg("include_extras") = true);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_NameError) || e.matches(PyExc_TypeError)) {
            return py::none();
        }
        throw;
    }
}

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

// A step class of the installation, or None while its module is not built.
#define STEP_CLASS(module, name) VP_CACHED(vp::import_if_built("vorl_pipeline.steps." module, name))

bool step_supports_direct_execution(py::handle self, py::handle step) {
    if (vp::truthy(step.attr("is_excluded"))) {
        return true;
    }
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
    if (is_instance(step, VP_IMPORT("vorl_pipeline.steps.goto_step", "GoToStep")) ||
        is_instance(step, STEP_CLASS("terminator_step", "TerminatorStep")) ||
        is_instance(step, VP_IMPORT("vorl_pipeline.steps.while_do_step", "WhileDoStep"))) {
        return false;
    }
    if (is_instance(step, STEP_CLASS("parallel_step", "ParallelStep")) && !vp::truthy(step.attr("squash"))) {
        return false;
    }
    if (is_instance(step, STEP_CLASS("composite_step", "BaseCompositeStep")) &&
        !is_instance(step, STEP_CLASS("subgraph_step", "SubgraphStep"))) {
        for (py::handle child : step.attr("_get_child_steps")()) {
            if (!vp::truthy(self.attr("_step_supports_direct_subgraph_execution")(child))) {
                return false;
            }
        }
    }
    return true;
}

bool steps_support_direct_execution(py::handle self) {
    for (py::handle step : self.attr("steps")) {
        if (!vp::truthy(self.attr("_step_supports_direct_subgraph_execution")(step))) {
            return false;
        }
    }
    return true;
}

bool supports_subgraph_fast_path(py::handle self) {
    py::object record = self.attr("_subgraph_eligibility");
    if (!record.is_none()) {
        return vp::truthy(record.attr("eligible"));
    }
    py::object steps = self.attr("steps");
    return py::len(steps) > 0 && vp::truthy(self.attr("_has_plain_subgraph_state")()) &&
           vp::truthy(self.attr("_steps_support_direct_subgraph_execution")()) &&
           self.attr("_cache_wrapper").is_none() && self.attr("checkpointer").is_none() &&
           !vp::truthy(self.attr("interrupt_before")) && !vp::truthy(self.attr("interrupt_after")) &&
           !vp::truthy(VP_IMPORT("vorl_pipeline.utils.step_execution", "has_interrupt_step")(steps)) &&
           !vp::truthy(self.attr("_debug_tracing_enabled")) && self.attr("fallback").is_none();
}

void build_subgraph_eligibility(py::handle self) {
    self.attr("_subgraph_eligibility") = py::none();
    bool eligible = vp::truthy(self.attr("_supports_subgraph_fast_path")());
    py::object keys = py::none();
    if (eligible) {
        // the keys the graph run keeps: those of the resolved (possibly inferred) state schema
        keys = py::frozenset(resolved_annotations(resolved_state_schema(self)));
    }
    self.attr("_subgraph_eligibility") = module_attr("_SubgraphEligibility")(py::bool_(eligible), keys);
}

void define_eligibility_record(py::module_ module) {
    py::handle str_type(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::handle frozenset_type(reinterpret_cast<PyObject *>(&PyFrozenSet_Type));
    py::list fields;
    fields.append(py::make_tuple("eligible", py::handle(reinterpret_cast<PyObject *>(&PyBool_Type))));
    fields.append(py::make_tuple("state_keys", VP_IMPORT("typing", "Optional")[frozenset_type[str_type]],
                                 VP_IMPORT("dataclasses", "field")(py::arg("default") = py::none())));
    py::dict namespace_;
    namespace_["__post_init__"] = vp::make_function(
        "__post_init__", "_SubgraphEligibility.__post_init__", kModule, "self", [](py::handle self) {
            if (vp::truthy(self.attr("eligible")) && self.attr("state_keys").is_none()) {
                refuse("state_keys must be provided when eligible is True. Pass state_keys or set eligible to False.");
            }
        });
    module.attr("_SubgraphEligibility") = VP_IMPORT("dataclasses", "make_dataclass")(
        "_SubgraphEligibility", fields, py::arg("namespace") = namespace_, py::arg("frozen") = true,
        py::arg("slots") = true, py::arg("module") = kModule);
}

// ---- the nested run -------------------------------------------------------------------------------------

// The thread a nested pipeline that goes through `invoke` runs on: its own, derived from the parent's, so it
// never writes into the parent's checkpoint history.
py::object nested_thread_id(py::handle self, py::handle parent_thread_id) {
    py::object parent = checked_thread_id(parent_thread_id);
    if (parent.is_none()) {
        return parent;
    }
    py::object step_name = py::none();
    try {
        py::object metadata = VP_IMPORT("langgraph.config", "get_config")().attr("get")("metadata");
        if (!metadata.is_none()) {
            step_name = get_item(metadata, VP_STR("langgraph_node"));
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError)) {
            throw;
        }
    }
    std::string suffix = vp::truthy(step_name) ? std::string(py::str(step_name)) : pipeline_name(self);
    return py::str(std::string(py::str(parent)) + ":" + suffix);
}

vp::Coro invoke_as_subgraph(py::object self, py::object initial_state, py::object context, py::object thread_id) {
    py::object record = self.attr("_subgraph_eligibility");
    if (record.is_none()) {
        self.attr("_build_subgraph_eligibility")();
        record = self.attr("_subgraph_eligibility");
    }
    py::object attributes = TRACING("get_trace_attributes")();
    if (record.is_none() || !vp::truthy(record.attr("eligible")) || record.attr("state_keys").is_none()) {
        py::object run = self.attr("invoke")(initial_state, py::arg("context") = context,
                                             py::arg("thread_id") = nested_thread_id(self, thread_id),
                                             py::arg("trace_attributes") = attributes);
        co_return co_await run;
    }
    std::string name = pipeline_name(self);
    py::object effective_thread_id = checked_thread_id(thread_id);
    if (effective_thread_id.is_none()) {
        effective_thread_id = new_uuid_text();
    }
    py::object runtime_context = (!context.is_none() && vp::truthy(context)) ? context : py::object(py::dict());
    py::object config = self.attr("_create_runnable_config")(py::dict(), effective_thread_id);
    py::object runtime = VP_IMPORT("langgraph.runtime", "Runtime")(py::arg("context") = runtime_context);

    InvocationScope scope;
    py::object span = scope.open(name, py::object());
    py::dict state;
    py::object error;
    try {
        self.attr("_set_pipeline_span_attributes")(span, py::str(name), initial_state, effective_thread_id,
                                                   attributes);
        py::object run_error;
        try {
            py::set keys(record.attr("state_keys"));
            for (auto item : as_dict(shallow_dump()(initial_state))) {
                if (keys.contains(item.first)) {
                    state[item.first] = item.second;
                }
            }
            Scope keys_scope;
            keys_scope.enter(VP_IMPORT("vorl_pipeline.utils.step_execution", "state_keys_context")(keys));
            py::object step_error;
            try {
                py::list steps;
                for (py::handle step : self.attr("steps")) {
                    if (!vp::truthy(step.attr("is_excluded"))) {
                        steps.append(step);
                    }
                }
                // merges each update into `state` as a graph run would, keeping only the declared keys
                py::object run = VP_IMPORT("vorl_pipeline.utils.step_execution", "execute_sequential_steps")(
                    steps, state, runtime, config);
                co_await run;
            } catch (py::error_already_set &e) {
                step_error = e.value();
            }
            if (keys_scope.leave(step_error)) {
                step_error = py::object();
            }
            if (step_error) {
                vp::raise_instance(step_error);
            }
            mark_span_success(self, span, state, true);
        } catch (py::error_already_set &e) {
            run_error = e.value();
        }
        if (run_error) {
            raise_run_failure(self, span, run_error);
        }
    } catch (py::error_already_set &e) {
        error = e.value();
    }
    scope.close(error);
    co_return state;
}

}  // namespace

void add_fast_path_members(py::module_ module, vp::ClassBuilder &pipeline) {
    define_eligibility_record(module);
    pipeline.def("_build_subgraph_eligibility", "self", build_subgraph_eligibility)
        .def("_supports_subgraph_fast_path", "self", supports_subgraph_fast_path)
        .def("_has_plain_subgraph_state", "self", has_plain_subgraph_state)
        .def_staticmethod("_has_annotated_metadata", "annotation", has_annotated_metadata)
        .def("_steps_support_direct_subgraph_execution", "self", steps_support_direct_execution)
        .def("_step_supports_direct_subgraph_execution", "self, step", step_supports_direct_execution)
        .def_staticmethod("_parameter_accepts_config", "signature", parameter_accepts_config)
        .def_async("_invoke_as_subgraph", "self, initial_state, *, context=None, thread_id=None", invoke_as_subgraph)
        .def("_subgraph_thread_id", "self, thread_id", nested_thread_id,
             {.doc = "The thread a run as a nested pipeline checkpoints under, for the parent's thread id."});
}

}  // namespace vorl::pipeline
