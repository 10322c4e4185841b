// Pipeline members: the invocation span, its attributes, and what a failed run is recorded and raised as.
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"

namespace vorl::pipeline {
namespace {

// Records a pipeline run on a tracing span and turns a failed run into the exception the caller
// sees. `InvocationScope` opens the span and the inherited trace attributes, and closes them in
// reverse order. In between, attributes are set on the span, then either `mark_span_success` notes
// the outcome or `raise_run_failure` classifies the error, records it and raises. Classification
// goes through the module's `_ERROR_MAP`, which has to be defined before the first failure is
// handled. Work that only feeds the span is skipped when nothing can record, unless a subclass
// replaces the method concerned.
const py::object &base_error() { return VP_IMPORT("vorl_core", "BaseError"); }
const py::object &invoker_error() { return VP_IMPORT("vorl_inference", "BaseInvokerError"); }
const py::object &status_ok() {
    return VP_CACHED(
        VP_IMPORT("opentelemetry.trace", "Status")(VP_IMPORT("opentelemetry.trace", "StatusCode").attr("OK")));
}

// The `SpanAttributes` member of that name, looked up once per call site.
#define SPAN_KEY(member) VP_CACHED(TRACING("SpanAttributes").attr(member))

constexpr const char *kGenericFailure = "Error executing pipeline. Check the step inputs and configuration, then retry.";

// The (category, message) entry of the error map for `error`, or None.
py::object error_map_entry(py::handle error) {
    // Entries are tried in insertion order and the first matching type wins, so the order in
    // `define_error_map` decides for an error that belongs to several of them.
    for (py::handle item : VP_CACHED(module_attr("_ERROR_MAP")).attr(VP_STR("items"))()) {
        if (vp::isinstance(error, item[py::int_(0)])) {
            return item[py::int_(1)];
        }
    }
    return py::none();
}

// Puts the category message in front of the error's first argument, unless its text already carries it (an
// error that left a nested pipeline was classified there).
void add_category_message(py::handle error, py::handle entry) {
    py::str prefix(entry[py::int_(1)]);
    if (vp::safe_str(error, "").find(std::string(prefix)) != std::string::npos) {
        return;
    }
    py::tuple args = error.attr(VP_STR("args"));
    py::list classified;
    // TimeoutError("slow") gets the first argument "Pipeline execution timed out: slow". An error
    // without arguments contributes its own text instead, and later arguments are kept as they
    // are.
    classified.append(prefix + py::str(": ") + py::str(py::len(args) ? args[0] : error));
    for (size_t i = 1; i < py::len(args); ++i) {
        classified.append(args[i]);
    }
    // The error is changed in place, so it keeps its identity and traceback, and whoever else
    // holds it sees the new text too.
    error.attr(VP_STR("args")) = py::tuple(classified);
}

void handle_execution_error(py::handle self, py::handle span, py::handle exception) {
    py::object entry = error_map_entry(exception);
    // GENERIC stays for an error that matches no map entry; its arguments are then left untouched.
    py::object category = TRACING("ErrorCategory").attr("GENERIC");
    if (!entry.is_none()) {
        add_category_message(exception, entry);
        category = entry[py::int_(0)];
    }
    TRACING("set_span_error")(span, exception, category);
}

void define_error_map(vp::Module module) {
    const py::object &category = TRACING("ErrorCategory");
    py::dict error_map;
    error_map[invoker_error()] = py::make_tuple(category.attr("INVOKER_ERROR"), "LM invocation failed");
    error_map[py::handle(PyExc_TimeoutError)] =
        py::make_tuple(category.attr("TIMEOUT"), "Pipeline execution timed out");
    error_map[cancelled_error()] = py::make_tuple(category.attr("CANCELLED"), "Pipeline execution was cancelled");
    // The proxy gives Python code a read-only view of the map.
    module.attr("_ERROR_MAP") = VP_IMPORT("types", "MappingProxyType")(error_map);
}

}  // namespace

void set_pipeline_span_attributes(py::handle self, py::handle span, py::handle pipeline_name, py::handle initial_state,
                                  py::handle effective_thread_id, py::handle trace_attributes) {
    // Leaving here also saves counting the steps and collecting the state keys for a span that
    // would drop them.
    if (!vp::truthy(span.attr(VP_STR("is_recording"))())) {
        return;
    }
    auto set = [&span](py::handle key, py::handle value) {
        vp::call_method(span, VP_STR("set_attribute"), key, value);
    };
    // The caller's attributes go first: setting a key again overwrites it, so the pipeline's own
    // values win where names collide.
    if (!trace_attributes.is_none()) {
        for (auto item : as_dict(trace_attributes)) {
            set(item.first, item.second);
        }
    }
    set(SPAN_KEY("PIPELINE_NAME"), pipeline_name);
    set(SPAN_KEY("PIPELINE_STEP_COUNT"), py::int_(py::len(steps_of(self))));
    set(SPAN_KEY("PIPELINE_RECURSION_LIMIT"), self.attr(VP_STR("recursion_limit")));
    set(SPAN_KEY("THREAD_ID"), effective_thread_id);
    set(SPAN_KEY("INPUT_STATE_KEYS"), call_member(self, Member::get_state_keys, get_state_keys, initial_state));
}

void set_invocation_span_attributes(py::handle self, InvocationScope &scope, const std::string &pipeline_name,
                                    py::handle initial_state, py::handle effective_thread_id,
                                    py::handle trace_attributes) {
    // An overriding method still runs when nothing can record, and is then handed the
    // non-recording span that `scope.span()` makes.
    if (!scope.may_record() && resolves_to_base(self, Member::set_pipeline_span_attributes)) {
        return;
    }
    call_member(self, Member::set_pipeline_span_attributes, set_pipeline_span_attributes, scope.span(),
                py::str(pipeline_name), initial_state, effective_thread_id, trace_attributes);
}

// Does not return: each path ends in a raise. The order of the checks matters, since the specific
// errors must be taken out before the generic branch would wrap them.
void raise_run_failure(py::handle self, py::handle span, const py::object &run_error, py::handle recursion_limit) {
    py::object error = failure_behind(run_error);
    // A cancellation may count as control flow as well, but it has to be recorded and classified
    // below, so it is excepted here. Other control flow passes through without marking the span as
    // failed.
    if (vp::is_control_flow(error) && !vp::isinstance(error, cancelled_error())) {
        vp::raise_instance(error);  // interrupts, parent commands, interpreter exits
    }
    if (vp::isinstance(error, cancelled_error()) || vp::isinstance(error, base_error()) ||
        vp::isinstance(error, invoker_error()) || vp::isinstance(error, PyExc_TimeoutError)) {
        // Classified (a cancellation, a timeout or an invoker error carries its category message) and raised as
        // the very object, so the caller's `except` clauses keep matching; only the package's own runtime and
        // type errors become a new runtime error.
        self.attr(VP_STR("_handle_execution_error"))(span, error);
        // The replacement is built after the handler has run, so the span records the original
        // error, which is handed on with the new one.
        if (vp::isinstance(error, runtime_error()) || vp::isinstance(error, type_error())) {
            py::object replacement =
                runtime_error()(error.attr(VP_STR("message")), py::arg("debug_info") = error.attr(VP_STR("debug_info")));
            vp::raise_instance(replacement, error);
        }
        vp::raise_instance(error);
    }
    // The span gets the node's own error, while the caller gets the cancellation type it can
    // catch, with the same text.
    if (vp::isinstance(error, node_cancelled_error())) {
        self.attr(VP_STR("_handle_execution_error"))(span, error);
        vp::raise_instance(cancelled_error()(py::str(error)), error);
    }
    if (vp::isinstance(error, VP_IMPORT("langgraph.errors", "GraphRecursionError"))) {
        self.attr(VP_STR("_handle_execution_error"))(span, error);
        // A null handle means that no limit was passed, and the pipeline's own field is used. An
        // explicit None is kept and reported as the library default; a limit of 25 reads " of 25
        // graph steps".
        py::object limit = recursion_limit ? py::reinterpret_borrow<py::object>(recursion_limit)
                                           : py::object(VP_FIELD(self, "recursion_limit"));
        const std::string shown =
            limit.is_none() ? " (the graph library's default)" : " of " + vp::safe_str(limit) + " graph steps";
        vp::raise_from(runtime_error(),
                       "Pipeline '" + pipeline_name(self) + "' reached its recursion limit" + shown +
                           " without finishing: a loop or a jump ran more often than that. Raise the limit with "
                           "Pipeline(..., recursion_limit=...) or with invoke(config={\"recursion_limit\": ...}), or "
                           "make the loop end sooner, and retry.",
                       error);
    }
    // Errors that `is_base_only` accepts are neither recorded nor wrapped, and leave unchanged
    // through the last line.
    if (!vp::is_base_only(error)) {
        self.attr(VP_STR("_handle_execution_error"))(span, error);
        vp::raise_from(runtime_error(), kGenericFailure, error);
    }
    vp::raise_instance(error);
}

void mark_span_success(py::handle self, InvocationScope &scope, py::handle final_state, bool through_method) {
    if (!scope.may_record()) {
        return;  // a non-recording span takes nothing
    }
    py::object span = scope.span();
    // `may_record` only rules recording out; the span itself tells whether it really records, for
    // instance after sampling.
    if (!vp::truthy(span.attr(VP_STR("is_recording"))())) {
        return;
    }
    // With `through_method` a subclass's `get_state_keys` is honoured; otherwise the tracing
    // helper is called directly.
    py::object keys = through_method ? call_member(self, Member::get_state_keys, get_state_keys, final_state)
                                     : TRACING("get_state_keys")(final_state);
    vp::call_method(span, VP_STR("set_attribute"), SPAN_KEY("OUTPUT_STATE_KEYS"), keys);
    vp::call_method(span, VP_STR("set_status"), status_ok());
}

void InvocationScope::open(const std::string &pipeline_name, const py::object &trace_attributes) {
    has_span_ = vorl::tracing::spans_may_record();
    if (has_span_) {
        span_object_ = span_.enter(py::str("pipeline.invoke." + pipeline_name));
    }
    if (trace_attributes && vp::truthy(trace_attributes)) {  // an empty set merges nothing over the inherited ones
        // If the attributes cannot be entered, the span opened above is ended with that error
        // before it is rethrown. `has_attributes_` is set only after a successful enter, so
        // `close` does not exit a context that was never entered.
        try {
            attributes_.enter(TRACING("trace_attributes_context")(trace_attributes));
            has_attributes_ = true;
        } catch (py::error_already_set &e) {
            py::object error = e.value();
            if (has_span_) {
                span_.exit(error);
            }
            throw;
        }
    }
}

py::object InvocationScope::span() {
    // The span is built on first use and kept, so later calls return the same object.
    if (!span_object_) {
        // What the no-op tracer would open, without making it current: the current span context stays the same.
        py::object current = vorl::tracing::trace_api(VP_STR("get_current_span"))();
        span_object_ =
            vorl::tracing::trace_api(VP_STR("NonRecordingSpan"))(current.attr(VP_STR("get_span_context"))());
    }
    return span_object_;
}

void InvocationScope::close(py::object error) {
    // The attributes were entered last and leave first. If their exit suppresses the error, the
    // span closes as for a success; if the exit itself throws, the new error takes the place of
    // the old one.
    if (has_attributes_) {
        try {
            if (attributes_.exit(error)) {
                error = py::object();
            }
        } catch (py::error_already_set &e) {
            error = e.value();
        }
    }
    if (has_span_) {
        // The result is ignored, so the span cannot suppress an error: whatever remains is raised
        // below. A null `error` means the run succeeded.
        span_.exit(error);
    }
    if (error) {
        vp::raise_instance(error);
    }
}

void add_span_members(vp::Module module, vp::ClassBuilder &pipeline) {
    define_error_map(module);
    // Registered as Python methods so that subclasses can replace them; `raise_run_failure` looks
    // up `_handle_execution_error` on `self` for that to work.
    pipeline
        .def("_set_pipeline_span_attributes",
             "self, span, pipeline_name, initial_state, effective_thread_id, trace_attributes=None",
             set_pipeline_span_attributes)
        .def("_handle_execution_error", "self, span, exception", handle_execution_error);
}

}  // namespace vorl::pipeline
