// Tracing vocabulary: the process-wide tracer, attribute and event names, error categories, and the trace
// attributes handed down to nested invocations; the span helpers are its parts (tracing.parts.hpp).
#include "vorl_pipeline/observability/tracing.hpp"
#include "vorl_pipeline/observability/tracing.parts.hpp"

#include "native/bridge.hpp"

#include <utility>

namespace {
namespace py = pybind11;

using vorl::tracing::get_trace_attributes;
using vorl::tracing::join_keys;
using vorl::tracing::key_texts;
using vorl::tracing::set_span_error;
using vorl::tracing::set_span_success;
using NameTable = std::initializer_list<std::pair<const char *, const char *>>;

// Fills the tracing module's Python namespace and gives C++ callers direct access to the state
// kept there. The initializer creates the tracer slot, its lock and two context variables first,
// then the name classes, and last the functions, several of which get these objects bound as
// leading arguments. The tracer is made on first use under the lock and kept in the module dict.
// Trace attributes live in a context variable whose dict is replaced, not changed in place:
// entering a block sets a merged copy, and leaving it resets the variable with the saved token.
constexpr const char *kTracerName = "vorl-pipeline";
constexpr const char *kDistribution = "vorl-pipeline";
// Reported as the tracer's version when the distribution has no installed metadata.
constexpr const char *kUnknownVersion = "0.0.0";

// The list only refers to its backing array. At namespace scope that array lives as long as the
// program, so passing the table by value to names_class copies no entries and leaves nothing
// dangling.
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
        // Each entry becomes both an annotation and a class attribute, so SpanEvents.CACHE_HIT is
        // the plain string "vorl.cache.hit".
        cls.annotate(attribute, final_str).attr(attribute, py::str(value));
    }
    return cls.build();
}

// The module's tracer, created under the module's lock the first time (`globals`: the module dict).
py::object installed_version(py::handle globals) {
    try {
        // Both the function and the exception type are looked up in the module dict at call time,
        // so a replacement set on the module takes effect here.
        return globals[VP_STR("version")](kDistribution);
    } catch (py::error_already_set &e) {
        // Only missing metadata leads to the fallback; any other failure reaches the caller of
        // get_tracer.
        if (!e.matches(globals[VP_STR("PackageNotFoundError")])) {
            throw;
        }
    }
    return py::str(kUnknownVersion);
}

py::object get_tracer(py::handle globals) {
    // Read without the lock, so calls made after the tracer exists never wait for it.
    py::object tracer = globals[VP_STR("_tracer")];
    if (!tracer.is_none()) {
        return tracer;
    }
    return vp::with(globals[VP_STR("_tracer_lock")], [globals](py::object) -> py::object {
        // Read again under the lock: two threads may both have seen None above, and the second
        // must take the tracer the first one stored instead of making another.
        py::object current = globals[VP_STR("_tracer")];
        if (current.is_none()) {
            // If this raises, the slot still holds None and the next call tries again.
            current = globals[VP_STR("trace")].attr("get_tracer")(kTracerName, installed_version(globals));
            globals[VP_STR("_tracer")] = current;
        }
        return current;
    });
}

void enter_trace_attributes(py::handle variable, py::handle self) {
    py::object given = self.attr("_trace_attributes");
    // Anything with a keys attribute counts as a mapping. The check runs before the context
    // variable is touched, so a refused argument leaves the active attributes as they were.
    if (!PyDict_Check(given.ptr()) && !py::hasattr(given, "keys")) {
        std::string type_name = vp::type_name(given);
        vp::raise(PyExc_TypeError, "'" + type_name + "' object is not a mapping");
    }
    // This is a private copy, so merging into it cannot alter the dict an outer block or another
    // context still sees.
    py::object merged = get_trace_attributes(variable);
    // The last argument lets the given values win: {"a": 1, "b": 2} inherited and {"b": 3} given
    // make {"a": 1, "b": 3}.
    if (PyDict_Merge(merged.ptr(), given.ptr(), 1) < 0) {
        throw py::error_already_set();
    }
    PyObject *token = PyContextVar_Set(variable.ptr(), merged.ptr());
    if (!token) {
        throw py::error_already_set();
    }
    // __exit__ needs this token to bring back the value from before this entry.
    self.attr("_token") = py::reinterpret_steal<py::object>(token);
}

py::object state_keys(py::handle state) {
    py::object view = VP_IMPORT("vorl_pipeline.utils.input_map", "shallow_dump")(state);
    bool has_keys = PyDict_Check(view.ptr()) || vp::isinstance(view, VP_IMPORT("collections.abc", "Mapping"));
    if (!has_keys) {
        return py::str("");
    }
    py::list texts = key_texts(view);
    // The texts are sorted, not the keys, so keys of mixed types cannot fail on comparison: the
    // keys "b" and 1 give "1,b".
    if (PyList_Sort(texts.ptr()) < 0) {
        throw py::error_already_set();
    }
    return join_keys(texts);
}

}  // namespace

namespace vorl::tracing {

const py::object &tracing_module() { return VP_MODULE_OBJ("vorl_pipeline.observability.tracing"); }

// The result is a borrowed reference, valid while the dict keeps the entry. Null means the name is
// absent; a failed lookup throws instead.
PyObject *module_global(const py::object &namespace_, py::handle name) {
    PyObject *value = PyDict_GetItemWithError(namespace_.ptr(), name.ptr());
    if (!value && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return value;
}

py::object get_trace_attributes(py::handle variable) {
    PyObject *value = nullptr;
    // With no fallback passed, an unset variable answers with its own default, which the
    // initializer makes None.
    if (PyContextVar_Get(variable.ptr(), nullptr, &value) < 0) {
        throw py::error_already_set();
    }
    py::object current = py::reinterpret_steal<py::object>(value);
    if (current.is_none()) {
        // A new dict rather than None, so callers can merge into the result without a check.
        return py::dict();
    }
    if (PyDict_Check(current.ptr())) {
        return vp::steal_checked(PyDict_Copy(current.ptr()));
    }
    // A mapping of another type is turned into a real dict, which PyDict_Merge needs as its
    // target.
    return vp::call(reinterpret_cast<PyObject *>(&PyDict_Type), current);
}

}  // namespace vorl::tracing

py::object vorl::tracing::trace_attributes() {
    // Only the variable is cached. Its value is read on each call, because it differs between
    // contexts.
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

py::object vorl::tracing::trace_api(py::handle name) { return VP_MODULE_OBJ("opentelemetry.trace").attr(name); }

VP_MODULE("vorl_pipeline.observability.tracing", false) {
    module.doc() = "Tracing helpers: the package's tracer, span attribute and event names, and span marking.";
    module.attr("trace") = VP_MODULE_OBJ("opentelemetry.trace");
    module.attr("version") = VP_IMPORT("importlib.metadata", "version");
    module.attr("PackageNotFoundError") = VP_IMPORT("importlib.metadata", "PackageNotFoundError");
    py::object pipeline_state = vp::Module::import("vorl_pipeline.alias").attr("PipelineState");
    module.attr("PipelineState") = pipeline_state;
    module.attr("shallow_dump") = VP_IMPORT("vorl_pipeline.utils.input_map", "shallow_dump");

    module.attr("_tracer") = py::none();
    // This lock is not reentrant, so nothing that runs while the tracer is being created may call
    // get_tracer on the same thread.
    module.attr("_tracer_lock") = VP_IMPORT("threading", "Lock")();
    py::object default_keyword = py::make_tuple(VP_STR("default"));
    // The None default is required: get_trace_attributes passes no fallback of its own and tests
    // for None.
    module.attr("_trace_attributes_var") = vp::call_with_names(VP_IMPORT("contextvars", "ContextVar"), default_keyword,
                                                               py::str("vorl_pipeline_trace_attributes"), py::none());
    module.attr("_invocation_thread_id_var") =
        vp::call_with_names(VP_IMPORT("contextvars", "ContextVar"), default_keyword,
                            py::str("vorl_pipeline_invocation_thread_id"), py::none());

    py::object span_attributes = names_class(module, "SpanAttributes", "Span attribute keys of the package.",
                                             kSpanAttributes);
    names_class(module, "SpanEvents", "Span event names of the package.", kSpanEvents);
    py::list categories;
    for (const char *name : {"CANCELLED", "GENERIC", "INVOKER_ERROR", "TIMEOUT"}) {
        // The value is the lowercased member name, so INVOKER_ERROR has the value "invoker_error".
        categories.append(py::make_tuple(name, py::str(name).attr("lower")()));
    }
    py::object error_category = vp::make_str_enum(module, "ErrorCategory", categories);
    error_category.attr("__doc__") = "Categories of errors recorded on spans.";

    // This is the live module dict, not a snapshot: the tracer that get_tracer stores through it
    // shows up as the module's _tracer.
    py::object globals = module.attr("__dict__");
    py::object variable = module.attr("_trace_attributes_var");
    // Building the class also placed it in the module, which is why the result of names_class
    // could be dropped above.
    py::object span_events = module.attr("SpanEvents");
    py::object span_type = VP_IMPORT("opentelemetry.trace", "Span");
    py::object any = VP_IMPORT("typing", "Any");
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object str_any = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type))
        [py::make_tuple(str_type, any)];
    // The bound dict fills the C++ function's parameter, so Python callers pass no arguments.
    vp::def(module, "get_tracer", vp::Signature("").returns(VP_IMPORT("opentelemetry.trace", "Tracer")), {globals},
            get_tracer, {.doc = "The package's tracer, created once per process."});
    // The exit event name is read once here and bound as the first argument; the Python signature
    // starts at span.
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

    // The inherited attributes are read in __enter__, not in __init__, so a block made early and
    // entered later merges over what is active at entry.
    vp::ClassBuilder block(module, "_TraceAttributesContext");
    block.doc("Merges trace attributes over the inherited ones for the duration of a with block.")
        .def("__init__", "self, trace_attributes",
             [](py::handle self, py::handle trace_attributes) { self.attr("_trace_attributes") = trace_attributes; })
        .def("__enter__", "self", {variable}, enter_trace_attributes)
        .def("__exit__", "self, exc_type, exc, traceback", {variable},
             [](py::handle variable, py::handle self, py::handle, py::handle, py::handle) {
                 vp::reset_context_var(variable, self.attr("_token"));
                 // False lets an exception raised in the block carry on after the attributes are
                 // restored.
                 return false;
             });
    py::object block_type = block.build(false);
    vp::def(module, "trace_attributes_context", vp::Signature("trace_attributes").annotate("trace_attributes", str_any),
            {block_type}, [](py::handle block_type, py::handle trace_attributes) { return block_type(trace_attributes); },
            {.doc = "A with block in which the given trace attributes are merged over the inherited ones."});
}
