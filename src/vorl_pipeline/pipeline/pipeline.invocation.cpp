// Pipeline members: one invocation, through the pipeline cache or not, from the run configuration to the final
// state, inside the invocation span.
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"

namespace vorl::pipeline {
namespace {

// Interrupt points of one run: the run-time points on top of the pipeline's own; a single name is a list of it.
py::object run_interrupt_points(py::handle self, py::handle own, py::handle given) {
    if (given.is_none() || !vp::truthy(given)) {
        return py::reinterpret_borrow<py::object>(given);
    }
    py::object normalize = self.attr("_normalize_interrupt_points");
    py::object mine = normalize(own);
    py::object theirs = normalize(given);
    py::str all("*");
    if (equals(mine, all) || equals(theirs, all)) {
        return all;
    }
    py::list merged;
    for (py::handle points : {mine, theirs}) {
        if (points.is_none()) {
            continue;
        }
        for (py::handle name : points) {
            if (!has_key(merged, name)) {
                merged.append(name);
            }
        }
    }
    return merged;
}

vp::Coro invoke(vp::Args a) {
    const py::object &self = a["self"];
    vp::Local cache_wrapper = self.attr("_cache_wrapper");
    if (!cache_wrapper.is_none()) {
        if (vp::truthy(a["interrupt_before"]) || vp::truthy(a["interrupt_after"])) {
            refuse("Pipeline caching is inherently incompatible with runtime interrupts. Do not pass "
                   "`interrupt_before` or `interrupt_after` to invoke() while pipeline caching is enabled.");
        }
        if (vp::truthy(a["trace_attributes"])) {
            warn(self, "trace_attributes is ignored when pipeline caching is enabled: cache hits skip span creation "
                       "entirely, and including it in the cached call would fragment the cache key per invocation.");
        }
    }
    vp::Local settings = vp::truthy(a["trace_config"]) ? a["trace_config"] : py::object(py::dict());
    Scope capture;
    capture.enter(VP_IMPORT("vorl_core", "capture_content")(settings));
    vp::Local result, error;
    try {
        if (!cache_wrapper.is_none()) {
            py::object run = cache_wrapper(a["initial_state"], a["config"], py::arg("thread_id") = a["thread_id"],
                                           py::arg("context") = a["context"],
                                           py::arg("include_outputs_from") = a["include_outputs_from"]);
            result = co_await run;
        } else {
            py::object run = self.attr("_invoke_impl")(
                a["initial_state"], a["config"], a["thread_id"], py::arg("context") = a["context"],
                py::arg("interrupt_before") = a["interrupt_before"], py::arg("interrupt_after") = a["interrupt_after"],
                py::arg("include_outputs_from") = a["include_outputs_from"],
                py::arg("trace_attributes") = a["trace_attributes"]);
            result = co_await run;
        }
    } catch (py::error_already_set &e) {
        error = e.value();
    }
    if (capture.leave(error)) {
        error = py::object();
        result = py::none();
    }
    if (error) {
        vp::raise_instance(error);
    }
    co_return result;
}

vp::Coro invoke_impl(vp::Args a) {
    const py::object &self = a["self"], &initial_state = a["initial_state"], &config = a["config"];
    const py::object &interrupt_before = a["interrupt_before"], &interrupt_after = a["interrupt_after"];
    const py::object &include_outputs_from = a["include_outputs_from"];
    std::string name = pipeline_name(self);
    if ((vp::truthy(interrupt_before) || vp::truthy(interrupt_after)) && !vp::truthy(self.attr("checkpointer"))) {
        self.attr("checkpointer") = VP_IMPORT("langgraph.checkpoint.memory", "InMemorySaver")();
        warn(self, "No checkpointer provided but per-invocation interrupt features are in use. Auto-created an "
                   "InMemorySaver. For production, provide your own persistent checkpointer.");
        self.attr("_subgraph_eligibility") = py::none();
        self.attr("build_graph")();
    }
    self.attr("_validate_config")(config);
    vp::Local parts = self.attr("_separate_config_and_context")(config, a["context"]);
    vp::Local flags = parts.attr("config_flags");
    vp::Local thread_id = self.attr("_resolve_effective_thread_id")(config, flags, a["thread_id"]);
    vp::Local attributes =
        VP_IMPORT("vorl_inference", "validate_trace_attributes")(a["trace_attributes"], self.attr("_logger"));

    InvocationScope scope;
    vp::Local span = scope.open(name, attributes);
    vp::Local final_state, error;
    try {
        self.attr("_set_pipeline_span_attributes")(span, py::str(name), initial_state, thread_id, attributes);
        if (py::len(self.attr("steps")) == 0) {
            warn(self, "Pipeline has no steps, returning initial state unchanged.");
            final_state = self.attr("_handle_early_return")(initial_state);
            mark_span_success(self, span, final_state, false);
        } else {
            vp::Local app = self.attr("_ensure_app_compiled")();
            if (vp::truthy(include_outputs_from)) {
                self.attr("_validate_include_outputs_from")(initial_state, include_outputs_from, app);
            }
            vp::Local before = run_interrupt_points(self, self.attr("interrupt_before"), interrupt_before);
            vp::Local after = run_interrupt_points(self, self.attr("interrupt_after"), interrupt_after);
            vp::Local token = fallback_log_var().attr("set")(new_fallback_log());
            vp::Local run_error;
            try {
                py::object run = start_graph_run(self, app, initial_state, flags, parts.attr("runtime_context"),
                                                 thread_id, parts.attr("runnable_config_overrides"), before, after,
                                                 include_outputs_from);
                py::object raw = co_await run;
                final_state = self.attr("_process_execution_result")(raw, py::bool_(wants_debug_state(flags)),
                                                                      include_outputs_from);
                mark_span_success(self, span, final_state, true);
            } catch (py::error_already_set &e) {
                run_error = e.value();
            }
            fallback_log_var().attr("reset")(token);
            if (run_error) {
                raise_run_failure(self, span, run_error);
            }
        }
    } catch (py::error_already_set &e) {
        error = e.value();
    }
    scope.close(error);
    co_return final_state;
}

}  // namespace

void add_invocation_members(vp::ClassBuilder &pipeline) {
    pipeline
        .def_async("invoke",
                   "self, initial_state=None, config=None, thread_id=None, context=None, interrupt_before=None, "
                   "interrupt_after=None, include_outputs_from=None, trace_attributes=None, trace_config=None",
                   invoke, {.doc = "Run the pipeline once and return its final state."})
        .def_async("_invoke_impl",
                   "self, initial_state=None, config=None, thread_id=None, context=None, interrupt_before=None, "
                   "interrupt_after=None, include_outputs_from=None, trace_attributes=None",
                   invoke_impl);
}

}  // namespace vorl::pipeline
