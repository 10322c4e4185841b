// Pipeline members: one invocation, through the pipeline cache or not, from the run configuration to the final
// state, inside the invocation span.
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"
#include "vorl_pipeline/steps/asking_turn.hpp"
#include "vorl_pipeline/steps/earlier_task_run.hpp"
#include "vorl_pipeline/steps/nested_calls.hpp"

namespace vorl::pipeline {

namespace {

// Interrupt points of one run: the run-time points on top of the pipeline's own (its `own` setting); a single
// name is a list of it.
py::object run_interrupt_points(py::handle self, py::handle own_setting, py::handle given) {
    if (given.is_none() || !vp::truthy(given)) {
        return py::reinterpret_borrow<py::object>(given);
    }
    py::object normalize = self.attr(VP_STR("_normalize_interrupt_points"));
    py::object mine = normalize(self.attr(own_setting));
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

// The content-capture scope of `trace_config`, entered; its settings are refused as a coded error.
py::object enter_capture_scope(vp::EnteredContext &capture, py::handle trace_config) {
    try {
        return capture.enter(VP_IMPORT("vorl_core", "capture_content")(trace_config));
    } catch (py::error_already_set &e) {
        py::object cause = vp::catch_exception(e);
        vp::raise_from(value_error(),
                       "trace_config holds a setting content capture does not accept. Pass content-capture settings "
                       "by domain and retry.",
                       cause);
    }
}

// `var.set(value)`: the token that resets it.
py::object set_context_var(py::handle var, py::handle value) {
    return vp::steal_checked(PyContextVar_Set(var.ptr(), value.ptr()));
}

// The fallback log of one invocation of `self` on its context variable; nothing is set while the variable holds
// none and `self` has no fallback, as the value would stay the same.
py::object set_fallback_log(py::handle self) {
    py::object log = new_fallback_log(self);
    if (log.is_none() && vp::context_value(fallback_log_var()).is_none()) {
        return py::none();
    }
    return set_context_var(fallback_log_var(), log);
}

// The context variables of one run set back to what they held before it.
void reset_run_context(vp::Local &fallback_token, vp::Local &thread_token) {
    if (!thread_token.is_none()) {
        vp::reset_context_var(vorl::tracing::invocation_thread_id_var(), thread_token);
    }
    if (!fallback_token.is_none()) {
        vp::reset_context_var(fallback_log_var(), fallback_token);
    }
}

// The awaitable of the graph run of one invocation, or a null object when the pipeline has no steps: the compiled
// graph, the checks of the requested step outputs and interrupt points, and the run's context variables (set in
// the two tokens). A failure to start the run is a failure of the run, raised classified with the variables reset.
py::object start_run(py::handle self, InvocationScope &scope, const vp::Args &a, py::handle flags,
                     py::handle runtime_context, py::handle thread_id, py::handle overrides, vp::Local &fallback_token,
                     vp::Local &thread_token) {
    const py::object &initial_state = a["initial_state"];
    const py::object &include_outputs_from = a["include_outputs_from"];
    py::object steps = steps_of(self);
    if (py::len(steps) == 0) {
        return py::object();
    }
    py::object app = call_member(self, Member::ensure_app_compiled,
                                 [&steps](py::handle self) { return ensure_app_compiled(self, steps); });
    if (vp::truthy(include_outputs_from)) {
        vp::call_method(self, VP_STR("_validate_include_outputs_from"), initial_state, include_outputs_from, app);
    }
    warn_of_dropped_input_keys(self, initial_state);
    py::object before = run_interrupt_points(self, VP_STR("interrupt_before"), a["interrupt_before"]);
    py::object after = run_interrupt_points(self, VP_STR("interrupt_after"), a["interrupt_after"]);
    if (!before.is_none() || !after.is_none()) {
        py::object graph = py::getattr(self, VP_STR("_graph"));
        check_interrupt_points("interrupt_before", before, graph);
        check_interrupt_points("interrupt_after", after, graph);
    }
    py::object handed_thread_id = graph_thread_id(self, a["thread_id"], flags, thread_id);
    fallback_token = set_fallback_log(self);
    thread_token = handed_thread_id.is_none() ? set_context_var(vorl::tracing::invocation_thread_id_var(), thread_id)
                                              : py::none();
    py::object start_error;
    try {
        return start_execution(self, app, initial_state, flags, runtime_context, thread_id, handed_thread_id,
                               overrides, before, after, include_outputs_from);
    } catch (py::error_already_set &e) {
        start_error = e.value();
    }
    reset_run_context(fallback_token, thread_token);
    raise_run_failure(self, scope.span(), start_error);
}

vp::Coro invoke_in_scope(vp::Args a);

// Whether this invocation runs inside a graph task of another run, on no thread its caller names: no caller could
// answer a question it stops at, so the run its task belongs to is asked.
bool invoked_in_graph_task(const vp::Args &a) {
    if (vp::truthy(a["thread_id"]) ||
        vorl::steps::task_scratchpad(vp::context_value(vorl::steps::run_config_var())).is_none()) {
        return false;
    }
    const py::object &config = a["config"];
    if (!PyDict_Check(config.ptr())) {
        return true;
    }
    py::object configurable = get_item(config, VP_STR("configurable"));
    return !vp::truthy(get_item(config, VP_STR("thread_id"))) &&
           !(PyDict_Check(configurable.ptr()) && vp::truthy(get_item(configurable, VP_STR("thread_id"))));
}

// An invocation inside a graph task (invoked_in_graph_task): run as a subgraph step runs a nested pipeline, whose
// questions suspend the running pipeline and whose resume answers them. A running pipeline that keeps no
// checkpoints could not be resumed: a question there fails the step.
vp::Coro invoke_in_graph_task(vp::Args a) {
    vp::Local self = a["self"];
    if (vorl::steps::run_saver(vp::context_value(vorl::steps::run_config_var())).is_none()) {
        vp::Coro running = invoke_in_scope(std::move(a));
        vp::Local result = co_await std::move(running);
        if (PyDict_Check(result.ptr()) && vp::truthy(get_item(result, VP_STR("__interrupt__")))) {
            vp::raise(runtime_error(),
                      "Pipeline '" + pipeline_name(self) + "' stopped at a question inside a step of a running "
                      "pipeline that keeps no checkpoints, so no resume could answer it. Give the running pipeline a "
                      "checkpointer, or nest this pipeline in it with subgraph(...), and retry.");
        }
        co_return result;
    }
    const py::object &keywords = VP_CACHED(
        py::make_tuple(VP_STR("config"), VP_STR("context"), VP_STR("interrupt_before"), VP_STR("interrupt_after"),
                       VP_STR("include_outputs_from"), VP_STR("trace_attributes"), VP_STR("trace_config")));
    vp::Local fresh_run = vp::call_with_names(VP_IMPORT("functools", "partial"), keywords, self.attr(VP_STR("invoke")),
                                              a["config"], a["context"], a["interrupt_before"], a["interrupt_after"],
                                              a["include_outputs_from"], a["trace_attributes"], a["trace_config"]);
    vp::Local context = vp::truthy(a["context"]) ? a["context"] : py::object(py::dict());
    py::object running = vp::call(VP_IMPORT("vorl_pipeline.steps.subgraph_step", "_run_in_graph_task"), self,
                                  py::str(pipeline_name(self)), a["initial_state"], context, fresh_run);
    co_return co_await running;
}

// One run outside the pipeline cache: the body of `_invoke_impl`, which `invoke` runs on its own frame unless the
// run needs the cache, a content-capture scope or a replaced `_invoke_impl` (`from_invoke`: entered as `invoke`,
// whose arguments are checked first).
vp::Coro run_invocation(vp::Args a, bool from_invoke) {
    const py::object &self = a["self"];
    if (from_invoke) {
        check_invoke_arguments(a);
        if (invoked_in_graph_task(a)) {
            vp::Coro nested = invoke_in_graph_task(std::move(a));
            co_return co_await std::move(nested);
        }
        if (!VP_FIELD(self, "_cache_wrapper").is_none() || vp::truthy(a["trace_config"]) ||
            !resolves_to_base(self, Member::invoke_impl)) {
            vp::Coro wrapped = invoke_in_scope(std::move(a));
            co_return co_await std::move(wrapped);
        }
    }
    const py::object &initial_state = a["initial_state"];
    const py::object &config = a["config"];
    const py::object &requested_thread_id = a["thread_id"];
    const py::object &context = a["context"];
    const py::object &interrupt_before = a["interrupt_before"];
    const py::object &interrupt_after = a["interrupt_after"];
    const py::object &include_outputs_from = a["include_outputs_from"];
    const py::object &trace_attributes = a["trace_attributes"];
    std::string name = pipeline_name(self);
    if ((vp::truthy(interrupt_before) || vp::truthy(interrupt_after)) && self.attr(VP_STR("checkpointer")).is_none()) {
        self.attr(VP_STR("checkpointer")) = VP_IMPORT("langgraph.checkpoint.memory", "InMemorySaver")();
        warn(self, "No checkpointer provided but per-invocation interrupt features are in use. Auto-created an "
                   "InMemorySaver. For production, provide your own persistent checkpointer.");
        self.attr(VP_STR("_subgraph_eligibility")) = py::none();
        self.attr(VP_STR("build_graph"))();
    }
    call_member(self, Member::validate_config, validate_config, config);
    vp::Local flags, runtime_context, overrides;
    {
        ConfigSplit split = split_run_config(self, config, context);
        flags = std::move(split.flags);
        runtime_context = std::move(split.runtime_context);
        overrides = std::move(split.overrides);
    }
    vp::Local thread_id = call_member(self, Member::resolve_effective_thread_id, resolve_effective_thread_id,
                                      config, flags, requested_thread_id);
    vp::Local attributes = vp::truthy(trace_attributes)
                               ? vp::call(VP_IMPORT("vorl_inference", "validate_trace_attributes"), trace_attributes,
                                          py::object(self.attr(VP_STR("_logger"))))
                               : py::dict();

    InvocationScope scope;
    scope.open(name, attributes);
    vp::Local final_state, error;
    try {
        set_invocation_span_attributes(self, scope, name, initial_state, thread_id, attributes);
        vp::Local token, thread_token;
        py::object run = start_run(self, scope, a, flags, runtime_context, thread_id, overrides, token, thread_token);
        if (!run) {
            warn(self, "Pipeline has no steps, returning initial state unchanged.");
            final_state = vp::call_method(self, VP_STR("_handle_early_return"), initial_state);
            mark_span_success(self, scope, final_state, false);
        } else {
            vp::Local run_error;
            try {
                py::object raw = co_await run;
                final_state = call_member(self, Member::process_execution_result, process_execution_result, raw,
                                          py::bool_(wants_debug_state(flags)), include_outputs_from);
                warn_if_paused_under_generated_id(self, final_state, requested_thread_id, flags, thread_id);
                mark_span_success(self, scope, final_state, true);
            } catch (py::error_already_set &e) {
                run_error = e.value();
            }
            reset_run_context(token, thread_token);
            if (run_error) {
                raise_run_failure(self, scope.span(), run_error, run_recursion_limit(self, overrides));
            }
        }
    } catch (py::error_already_set &e) {
        error = e.value();
    }
    scope.close(error);
    co_return final_state;
}

vp::Coro invoke_impl(vp::Args a) { return run_invocation(std::move(a), false); }

vp::Coro invoke(vp::Args a) { return run_invocation(std::move(a), true); }

// `invoke` with its pipeline cache, its content-capture scope or a replaced `_invoke_impl`.
vp::Coro invoke_in_scope(vp::Args a) {
    const py::object &self = a["self"];
    vp::Local cache_wrapper = self.attr(VP_STR("_cache_wrapper"));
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
    // Settings of none change nothing: no scope is entered for them.
    const bool captures = vp::truthy(a["trace_config"]);
    vp::EnteredContext capture;
    if (captures) {
        enter_capture_scope(capture, a["trace_config"]);
    }
    vp::Local result, error;
    try {
        if (!cache_wrapper.is_none()) {
            py::object run = vp::call_with_names(
                cache_wrapper,
                VP_CACHED(py::make_tuple(VP_STR("thread_id"), VP_STR("context"), VP_STR("include_outputs_from"))),
                a["initial_state"], a["config"], a["thread_id"], a["context"], a["include_outputs_from"]);
            result = co_await run;
        } else if (resolves_to_base(self, Member::invoke_impl)) {
            vp::Coro run = run_invocation(std::move(a), false);
            result = co_await std::move(run);
        } else {
            py::object run = vp::call_method_with_names(
                self, VP_STR("_invoke_impl"),
                VP_CACHED(py::make_tuple(VP_STR("context"), VP_STR("interrupt_before"), VP_STR("interrupt_after"),
                                         VP_STR("include_outputs_from"), VP_STR("trace_attributes"))),
                a["initial_state"], a["config"], a["thread_id"], a["context"], a["interrupt_before"],
                a["interrupt_after"], a["include_outputs_from"], a["trace_attributes"]);
            result = co_await run;
        }
    } catch (py::error_already_set &e) {
        error = e.value();
    }
    if (captures && capture.exit(error)) {
        error = py::object();
        result = py::none();
    }
    if (error) {
        vp::raise_instance(error);
    }
    co_return result;
}

}  // namespace

void add_invocation_members(vp::ClassBuilder &pipeline) {
    const vp::TypeNames types = member_types();
    pipeline
        .def_async("invoke",
                   vp::Signature("self, initial_state=None, config=None, thread_id=None, context=None, "
                                 "interrupt_before=None, interrupt_after=None, include_outputs_from=None, "
                                 "trace_attributes=None, trace_config=None")
                       .annotate("initial_state", types("Mapping[str, Any] | Command | None"))
                       .annotate("config", types("Mapping[str, Any] | None"))
                       .annotate("thread_id", types("str | None"))
                       .annotate("interrupt_before", types("Sequence[str] | None"))
                       .annotate("interrupt_after", types("Sequence[str] | None"))
                       .annotate("include_outputs_from", types("Iterable[str] | None"))
                       .annotate("trace_attributes", types("Mapping[str, Any] | None"))
                       .returns(types("dict[str, Any]")),
                   invoke, {.doc = "Run the pipeline once and return its final state."})
        .def_async("_invoke_impl",
                   "self, initial_state=None, config=None, thread_id=None, context=None, interrupt_before=None, "
                   "interrupt_after=None, include_outputs_from=None, trace_attributes=None",
                   invoke_impl);
}

}  // namespace vorl::pipeline
