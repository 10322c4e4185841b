// Tracing vocabulary and span helpers: the process-wide tracer, attribute and event names, error
// categories, success and error marking, and the trace attributes handed down to nested invocations.
#include "vorl_pipeline/observability/tracing.hpp"

#include "native/bridge.hpp"
#include "native/watched_dicts.hpp"
#include "vorl_pipeline/utils/redaction.hpp"

#include <cstdint>
#include <utility>

namespace {
namespace py = pybind11;

using NameTable = std::initializer_list<std::pair<const char *, const char *>>;

constexpr const char *kTracerName = "vorl-pipeline";
constexpr const char *kDistribution = "vorl-pipeline";
constexpr const char *kUnknownVersion = "0.0.0";

constexpr NameTable kSpanAttributes = {
    {"PIPELINE_NAME", "vorl.pipeline.name"},
    {"PIPELINE_STEP_COUNT", "vorl.pipeline.step_count"},
    {"PIPELINE_RECURSION_LIMIT", "vorl.pipeline.recursion_limit"},
    {"STEP_NAME", "vorl.step.name"},
    {"STEP_TYPE", "vorl.step.type"},
    {"STEP_HAS_CACHE", "vorl.step.has_cache"},
    {"STEP_ERROR_HANDLER_TYPE", "vorl.step.error_handler_type"},
    {"STEP_HAS_RETRY_POLICY", "vorl.step.has_retry_policy"},
    {"THREAD_ID", "vorl.thread_id"},
    {"INPUT_STATE_KEYS", "vorl.input_state_keys"},
    {"OUTPUT_STATE_KEYS", "vorl.output_state_keys"},
};

constexpr NameTable kSpanEvents = {
    {"STEP_ENTRY", "vorl.step.entry"},
    {"STEP_EXIT", "vorl.step.exit"},
    {"STEP_ERROR", "vorl.step.error"},
    {"CACHE_HIT", "vorl.cache.hit"},
    {"CACHE_MISS", "vorl.cache.miss"},
    {"RETRY_ATTEMPT", "vorl.retry.attempt"},
    {"STATE_UPDATE", "vorl.state.update"},
    {"CONDITION_EVALUATED", "vorl.condition.evaluated"},
};

py::object names_class(vp::Module module, const char *name, const char *doc, NameTable table) {
    py::object final_str = VP_IMPORT("typing", "Final")[py::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type))];
    vp::ClassBuilder cls(module, name);
    cls.doc(doc);
    for (const auto &[attribute, value] : table) {
        cls.annotate(attribute, final_str).attr(attribute, py::str(value));
    }
    return cls.build();
}

// str(value) for telemetry, or `fallback` when str() fails (interrupts still propagate).
py::object telemetry_text(py::handle value, const char *fallback) {
    if (PyUnicode_Check(value.ptr())) {
        return py::reinterpret_borrow<py::object>(value);
    }
    if (PyObject *text = PyObject_Str(value.ptr())) {
        return py::reinterpret_steal<py::object>(text);
    }
    vp::catch_exception(py::error_already_set());
    return py::str(fallback);
}

// The text of an error as spans show it: its str(), secrets masked.
py::object masked_text(py::handle error) {
    return vorl::redaction::redact_secrets(telemetry_text(error, "<unprintable exception>"));
}

py::list key_texts(py::handle keys) {
    py::list texts;
    for (py::handle key : py::reinterpret_borrow<py::iterable>(keys)) {
        texts.append(telemetry_text(key, "<unprintable key>"));
    }
    return texts;
}

py::object join_keys(const py::list &texts) {
    PyObject *joined = PyUnicode_Join(VP_STR(",").ptr(), texts.ptr());
    if (!joined) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(joined);
}

const py::object &ok_status() {
    return VP_CACHED(
        VP_IMPORT("opentelemetry.trace", "Status")(VP_IMPORT("opentelemetry.trace", "StatusCode").attr("OK")));
}

py::object error_status(py::handle description) {
    return vorl::tracing::trace_api(VP_STR("Status"))(
        vorl::tracing::trace_api(VP_STR("StatusCode")).attr(VP_STR("ERROR")), py::arg("description") = description);
}

py::object event_attributes(std::initializer_list<std::pair<const char *, py::object>> items) {
    py::dict attributes;
    for (const auto &[key, value] : items) {
        attributes[key] = value;
    }
    return attributes;
}

// The module's tracer, created under the module's lock the first time (`globals`: the module dict).
py::object installed_version(py::handle globals) {
    try {
        return globals[VP_STR("version")](kDistribution);
    } catch (py::error_already_set &e) {
        if (!e.matches(globals[VP_STR("PackageNotFoundError")])) {
            throw;
        }
    }
    return py::str(kUnknownVersion);
}

py::object get_tracer(py::handle globals) {
    py::object tracer = globals[VP_STR("_tracer")];
    if (!tracer.is_none()) {
        return tracer;
    }
    return vp::with(globals[VP_STR("_tracer_lock")], [globals](py::object) -> py::object {
        py::object current = globals[VP_STR("_tracer")];
        if (current.is_none()) {
            current = globals[VP_STR("trace")].attr("get_tracer")(kTracerName, installed_version(globals));
            globals[VP_STR("_tracer")] = current;
        }
        return current;
    });
}

void set_span_success(py::handle exit_event, py::handle span, py::handle result, py::handle output_attr) {
    py::handle state = result.is_none() ? VP_STR("success_no_update") : VP_STR("success_with_update");
    if (PyDict_Check(result.ptr()) && vp::truthy(vp::call_method(span, VP_STR("is_recording")))) {
        vp::call_method(span, VP_STR("set_attribute"), output_attr, join_keys(key_texts(result)));
    }
    py::dict attributes;
    attributes[VP_STR("status")] = state;
    vorl::tracing::add_span_event(span, exit_event, attributes);
    vp::call_method(span, VP_STR("set_status"), ok_status());
}

void set_span_error(py::handle error_event, py::handle span, py::handle exception, py::handle category) {
    py::object message = masked_text(exception);
    py::object attributes = event_attributes({
        {"error_type", py::str(vp::type_name(exception))},
        {"error_message", message},
        {"category", py::reinterpret_borrow<py::object>(category)},
    });
    vorl::tracing::add_span_event(span, error_event, attributes);
    vp::call_method(span, VP_STR("set_status"), error_status(message));
}

// A copy of the attributes the context variable holds (an empty dict when unset).
py::object get_trace_attributes(py::handle variable) {
    PyObject *value = nullptr;
    if (PyContextVar_Get(variable.ptr(), nullptr, &value) < 0) {
        throw py::error_already_set();
    }
    py::object current = py::reinterpret_steal<py::object>(value);
    if (current.is_none()) {
        return py::dict();
    }
    if (PyDict_Check(current.ptr())) {
        return vp::steal_checked(PyDict_Copy(current.ptr()));
    }
    return vp::call(reinterpret_cast<PyObject *>(&PyDict_Type), current);
}

void enter_trace_attributes(py::handle variable, py::handle self) {
    py::object given = self.attr("_trace_attributes");
    if (!PyDict_Check(given.ptr()) && !py::hasattr(given, "keys")) {
        std::string type_name = vp::type_name(given);
        vp::raise(PyExc_TypeError, "'" + type_name + "' object is not a mapping");
    }
    py::object merged = get_trace_attributes(variable);
    if (PyDict_Merge(merged.ptr(), given.ptr(), 1) < 0) {
        throw py::error_already_set();
    }
    PyObject *token = PyContextVar_Set(variable.ptr(), merged.ptr());
    if (!token) {
        throw py::error_already_set();
    }
    self.attr("_token") = py::reinterpret_steal<py::object>(token);
}

py::object state_keys(py::handle state) {
    py::object view = VP_IMPORT("vorl_pipeline.utils.input_map", "shallow_dump")(state);
    bool has_keys = PyDict_Check(view.ptr()) || vp::isinstance(view, VP_IMPORT("collections.abc", "Mapping"));
    if (!has_keys) {
        return py::str("");
    }
    py::list texts = key_texts(view);
    if (PyList_Sort(texts.ptr()) < 0) {
        throw py::error_already_set();
    }
    return join_keys(texts);
}

}  // namespace

namespace {

const py::object &tracing_module() { return VP_MODULE_OBJ("vorl_pipeline.observability.tracing"); }

// A global of a loaded module, read from its namespace (null when unset); the namespace stays the module's own
// across a reload.
PyObject *module_global(const py::object &namespace_, py::handle name) {
    PyObject *value = PyDict_GetItemWithError(namespace_.ptr(), name.ptr());
    if (!value && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return value;
}

}  // namespace

bool vorl::tracing::spans_may_record() {
    // Read from the two namespaces, kept until either changes.
    static vp::KeptWhileWatched<bool> kept;
    if (kept.holds()) {
        return kept.answer;
    }
    const py::object &own_namespace = VP_CACHED(tracing_module().attr("__dict__"));
    const py::object &api_namespace = VP_CACHED(VP_MODULE_OBJ("opentelemetry.trace").attr("__dict__"));
    PyObject *tracer = module_global(own_namespace, VP_STR("_tracer"));
    if (!tracer || tracer == Py_None) {
        // Made as the first span would make it: a tracer provider named by the environment is loaded now.
        VP_IMPORT("vorl_pipeline.observability.tracing", "get_tracer")();
        tracer = module_global(own_namespace, VP_STR("_tracer"));
    }
    vp::watch_dict(own_namespace);
    vp::watch_dict(api_namespace);
    std::uint64_t at = vp::watched_dict_changes();
    bool may_record = true;
    // A tracer put in place of the package's proxy answers for itself; the proxy reads the API module's
    // provider slot, None until a provider is set.
    const py::object &proxy = VP_IMPORT("opentelemetry.trace", "ProxyTracer");
    if (tracer && Py_TYPE(tracer) == reinterpret_cast<PyTypeObject *>(proxy.ptr())) {
        PyObject *provider = module_global(api_namespace, VP_STR("_TRACER_PROVIDER"));
        may_record = !provider || provider != Py_None;  // an API without the slot: assume spans record
    }
    kept = {at, may_record};
    return may_record;
}

void vorl::tracing::mark_span_success(py::handle span, py::handle result) {
    set_span_success(VP_CACHED(tracing_module().attr("SpanEvents").attr("STEP_EXIT")), span, result,
                     VP_CACHED(tracing_module().attr("SpanAttributes").attr("OUTPUT_STATE_KEYS")));
}

void vorl::tracing::mark_span_error(py::handle span, py::handle error, py::handle category) {
    set_span_error(VP_CACHED(tracing_module().attr("SpanEvents").attr("STEP_ERROR")), span, error, category);
}

py::object vorl::tracing::trace_attributes() {
    return get_trace_attributes(VP_CACHED(tracing_module().attr("_trace_attributes_var")));
}

const py::object &vorl::tracing::invocation_thread_id_var() {
    return VP_CACHED(vp::Module::import("vorl_pipeline.observability.tracing").attr("_invocation_thread_id_var"));
}

py::object vorl::tracing::invocation_thread_id() {
    PyObject *value = nullptr;
    if (PyContextVar_Get(invocation_thread_id_var().ptr(), Py_None, &value) < 0) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

namespace {

// The contextvars context the thread runs in (null before any was made).
PyObject *running_context() { return PyThreadState_Get()->context; }

// While alive, the thread runs in `context` when that is not the running one and is entered nowhere (the
// context of a dropped run, which the collector closes from another); otherwise it changes nothing.
class RunningIn {
  public:
    explicit RunningIn(py::handle context) {
        if (context && context.ptr() != running_context()) {
            if (PyContext_Enter(context.ptr()) == 0) {
                entered_ = context.ptr();
            } else {
                vp::catch_exception(py::error_already_set());  // entered elsewhere: left where it runs
            }
        }
    }
    ~RunningIn() {
        if (entered_ && PyContext_Exit(entered_) < 0) {
            PyErr_WriteUnraisable(entered_);
        }
    }
    RunningIn(const RunningIn &) = delete;
    RunningIn &operator=(const RunningIn &) = delete;

  private:
    PyObject *entered_ = nullptr;
};

// `"".join(traceback.format_exception(error))`, the causes and contexts of `error` included.
py::object formatted_traceback(py::handle error) {
    return py::str("").attr("join")(VP_MODULE_OBJ("traceback").attr("format_exception")(error));
}

// Whether a span `tracer` opens may record: the package's tracer (None stands for it) asks `spans_may_record`,
// any other answers for itself.
bool may_record_through(py::handle tracer) {
    if (!tracer.is_none()) {
        const py::object &own_namespace = VP_CACHED(tracing_module().attr("__dict__"));
        if (tracer.ptr() != module_global(own_namespace, VP_STR("_tracer"))) {
            return true;
        }
    }
    return vorl::tracing::spans_may_record();
}

}  // namespace

py::object vorl::tracing::trace_api(py::handle name) { return VP_MODULE_OBJ("opentelemetry.trace").attr(name); }

void vorl::tracing::record_exception(py::handle span, py::handle error) {
    py::dict masked;
    masked[VP_STR("exception.message")] = masked_text(error);
    masked[VP_STR("exception.stacktrace")] = vorl::redaction::redact_secrets(formatted_traceback(error));
    vp::call_method_with_names(span, VP_STR("record_exception"), VP_CACHED(py::make_tuple(VP_STR("attributes"))),
                               error, masked);
}

void vorl::tracing::add_span_event(py::handle span, py::handle event, py::handle attributes) {
    vp::call_method_with_names(span, VP_STR("add_event"), VP_CACHED(py::make_tuple(VP_STR("attributes"))), event,
                               attributes);
}

py::object vorl::tracing::CurrentSpan::enter(py::handle name, py::handle tracer) {
    py::object source = tracer && !tracer.is_none() ? py::reinterpret_borrow<py::object>(tracer)
                                                    : VP_IMPORT("vorl_pipeline.observability.tracing", "get_tracer")();
    // The failure is recorded masked by `exit`, not by the block.
    py::object block = vp::call_method_with_names(
        source, VP_STR("start_as_current_span"),
        VP_CACHED(py::make_tuple(VP_STR("record_exception"), VP_STR("set_status_on_exception"))), name, py::handle(Py_False),
        py::handle(Py_False));
    span_ = block_.enter(block);
    context_ = py::reinterpret_borrow<py::object>(running_context());
    return span_;
}

void vorl::tracing::CurrentSpan::exit(py::handle error) {
    py::object span = std::move(span_);
    py::object context = std::move(context_);
    RunningIn running(context);
    if (!error) {
        block_.exit();
        return;
    }
    vp::HandlingScope handling(error);
    try {
        if (vp::isinstance(error, PyExc_Exception) && vp::truthy(vp::call_method(span, VP_STR("is_recording")))) {
            record_exception(span, error);
            py::object description =
                py::str(vp::type_name(error)) + py::str(": ") + masked_text(error);
            vp::call_method(span, VP_STR("set_status"), error_status(description));
        }
    } catch (py::error_already_set &) {
        block_.exit(error);  // the span still ends and the context is restored; the recording's failure is raised
        throw;
    }
    block_.exit(error);
}

vp::Coro vorl::tracing::in_current_span(py::object name, py::object tracer, vp::AsyncBlock block) {
    if (!may_record_through(tracer)) {
        // Every span would be a non-recording one: the block runs with one, and no span is made current.
        vp::Coro inner = block(trace_api(VP_STR("INVALID_SPAN")));
        co_return co_await std::move(inner);
    }
    CurrentSpan current;
    vp::Local span = current.enter(name, tracer);
    vp::Local result, passing, failure;
    try {
        vp::Coro inner = block(std::move(span));
        result = co_await std::move(inner);
    } catch (py::error_already_set &e) {
        if (vp::is_control_flow(e.value())) {
            passing = e.value();
        } else {
            failure = e.value();
        }
    } catch (...) {
        failure = vp::translated_error().value();
    }
    current.exit(failure);
    if (failure) {
        vp::detail::reraise(failure);
    }
    if (passing) {
        vp::detail::reraise(passing);
    }
    co_return result;
}

VP_MODULE("vorl_pipeline.observability.tracing", false) {
    module.doc() = "Tracing helpers: the package's tracer, span attribute and event names, and span marking.";
    module.attr("trace") = VP_MODULE_OBJ("opentelemetry.trace");
    module.attr("version") = VP_IMPORT("importlib.metadata", "version");
    module.attr("PackageNotFoundError") = VP_IMPORT("importlib.metadata", "PackageNotFoundError");
    py::object pipeline_state = vp::Module::import("vorl_pipeline.alias").attr("PipelineState");
    module.attr("PipelineState") = pipeline_state;
    module.attr("shallow_dump") = VP_IMPORT("vorl_pipeline.utils.input_map", "shallow_dump");

    module.attr("_tracer") = py::none();
    module.attr("_tracer_lock") = VP_IMPORT("threading", "Lock")();
    module.attr("_trace_attributes_var") =
        VP_IMPORT("contextvars", "ContextVar")("vorl_pipeline_trace_attributes", py::arg("default") = py::none());
    module.attr("_invocation_thread_id_var") =
        VP_IMPORT("contextvars", "ContextVar")("vorl_pipeline_invocation_thread_id", py::arg("default") = py::none());

    py::object span_attributes = names_class(module, "SpanAttributes", "Span attribute keys of the package.",
                                             kSpanAttributes);
    names_class(module, "SpanEvents", "Span event names of the package.", kSpanEvents);
    py::list categories;
    for (const char *name : {"CANCELLED", "GENERIC", "INVOKER_ERROR", "TIMEOUT"}) {
        categories.append(py::make_tuple(name, py::str(name).attr("lower")()));
    }
    py::object error_category = vp::make_str_enum(module, "ErrorCategory", categories);
    error_category.attr("__doc__") = "Categories of errors recorded on spans.";

    py::object globals = module.attr("__dict__");
    py::object variable = module.attr("_trace_attributes_var");
    py::object span_events = module.attr("SpanEvents");
    py::object span_type = VP_IMPORT("opentelemetry.trace", "Span");
    py::object any = VP_IMPORT("typing", "Any");
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object str_any = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type))
        [py::make_tuple(str_type, any)];
    vp::def(module, "get_tracer", vp::Signature("").returns(VP_IMPORT("opentelemetry.trace", "Tracer")), {globals},
            get_tracer, {.doc = "The package's tracer, created once per process."});
    vp::def(module, "set_span_success",
            vp::Signature("span, result, output_attr")
                .def("output_attr", span_attributes.attr("OUTPUT_STATE_KEYS"))
                .annotate("span", span_type)
                .annotate("result", any)
                .annotate("output_attr", str_type)
                .returns(py::none()),
            {span_events.attr("STEP_EXIT")}, set_span_success,
            {.doc = "Marks a span as succeeded: the result's keys, the exit event and status OK."});
    vp::def(module, "set_span_error",
            vp::Signature("span, exception, category")
                .annotate("span", span_type)
                .annotate("exception", py::handle(PyExc_BaseException).cast<py::object>())
                .annotate("category", error_category)
                .returns(py::none()),
            {span_events.attr("STEP_ERROR")}, set_span_error,
            {.doc = "Records an error on a span: the error event and status ERROR."});
    vp::def(module, "get_state_keys",
            vp::Signature("state").annotate("state", pipeline_state).returns(str_type),
            state_keys,
            {.doc = "The state's top-level keys, sorted and joined by commas."});
    vp::def(module, "get_trace_attributes", vp::Signature("").returns(str_any), {variable}, get_trace_attributes,
            {.doc = "A copy of the trace attributes active in the current context."});

    vp::ClassBuilder block(module, "_TraceAttributesContext");
    block.doc("Merges trace attributes over the inherited ones for the duration of a with block.")
        .def("__init__", "self, trace_attributes",
             [](py::handle self, py::handle trace_attributes) { self.attr("_trace_attributes") = trace_attributes; })
        .def("__enter__", "self", {variable}, enter_trace_attributes)
        .def("__exit__", "self, exc_type, exc, traceback", {variable},
             [](py::handle variable, py::handle self, py::handle, py::handle, py::handle) {
                 vp::reset_context_var(variable, self.attr("_token"));
                 return false;
             });
    py::object block_type = block.build(false);
    vp::def(module, "trace_attributes_context", vp::Signature("trace_attributes").annotate("trace_attributes", str_any),
            {block_type}, [](py::handle block_type, py::handle trace_attributes) { return block_type(trace_attributes); },
            {.doc = "A with block in which the given trace attributes are merged over the inherited ones."});
}
