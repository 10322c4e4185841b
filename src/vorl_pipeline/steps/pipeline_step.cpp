// vorl_pipeline.steps.pipeline_step: the step base and step protocol, with the traced node wrapper.
#include "native/bridge.hpp"
#include "vorl_pipeline/observability/tracing.hpp"
#include "vorl_pipeline/steps/log_summary.hpp"
#include "vorl_pipeline/steps/pipeline_step.parts.hpp"
#include "vorl_pipeline/steps/step_failure.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"
#include "vorl_pipeline/utils/input_map.hpp"

#include <optional>
#include <string>

namespace {
namespace py = pybind11;
using vp::Coro;

constexpr Py_ssize_t kSummaryMaxLength = 512;
constexpr Py_ssize_t kSummaryMaxItems = 20;
constexpr Py_ssize_t kPreviewLength = 48;
constexpr int kDebugLevel = 10;
constexpr const char *kUnavailable = "<unavailable>";
constexpr const char *kTracing = "vorl_pipeline.observability.tracing";

// Objects of this module that C++ compares against (kept for the life of the process).
py::handle step_class;
py::handle cacheable_node_func;   // the node function a cache wraps when _node_func is not overridden
py::handle handled_failure;       // carries a handler's update past the cache wrapper, so it is not stored
py::handle uncacheable_call;      // raised by the default key function for a call that has no stable key

// ---------------------------------------------------------------- small helpers

// Clears an ordinary pending error; control flow (cancellation, interrupts, exit signals) goes on.
void absorb_ordinary_error() { vp::catch_exception(py::error_already_set()); }

std::string utf8(py::handle text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) {
        absorb_ordinary_error();
        return kUnavailable;
    }
    return std::string(data, static_cast<size_t>(size));
}

std::string type_name(py::handle value) {
    PyObject *name = PyType_GetName(Py_TYPE(value.ptr()));
    if (!name) {
        absorb_ordinary_error();
        return kUnavailable;
    }
    py::object owned = py::reinterpret_steal<py::object>(name);
    return utf8(owned);
}

// The text of a builtin repr (str, int, float, complex), ignoring subclass overrides.
std::string builtin_repr(PyTypeObject *type, py::handle value) {
    PyObject *text = type->tp_repr(value.ptr());
    if (!text) {
        absorb_ordinary_error();  // e.g. an int past the digit limit
        return kUnavailable;
    }
    py::object owned = py::reinterpret_steal<py::object>(text);
    return utf8(owned);
}

py::str head(py::handle text, Py_ssize_t length) {
    return py::reinterpret_steal<py::str>(PyUnicode_Substring(text.ptr(), 0, length));
}

// Single-quoted literal of a text (double quotes when it holds a single quote and no double quote).
std::string quoted(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        return vp::safe_repr(text, kUnavailable);
    }
    return builtin_repr(&PyUnicode_Type, text);
}

bool is_mapping(py::handle value) {
    if (PyDict_Check(value.ptr())) {
        return true;
    }
    try {
        return vp::isinstance(value, VP_IMPORT("collections.abc", "Mapping"));
    } catch (py::error_already_set &e) {
        vp::catch_exception(e);
        return false;
    }
}

std::string length_text(py::handle value) {
    Py_ssize_t size = PyObject_Size(value.ptr());
    if (size < 0) {
        absorb_ordinary_error();
        return kUnavailable;
    }
    return std::to_string(size);
}

bool is_present(py::handle value) {
    if (value.is_none()) {
        return false;
    }
    int answer = PyObject_IsTrue(value.ptr());
    if (answer < 0) {
        absorb_ordinary_error();
        return true;
    }
    return answer == 1;
}

py::str text_of(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) {
        return py::reinterpret_borrow<py::str>(value);
    }
    return py::str(vp::safe_str(value, kUnavailable));
}

// Whether `self.<name>` is the step base's own method (not overridden on the class or the instance).
bool resolves_to_base(py::handle self, py::handle name) { return !vp::overrides(self, step_class, name); }

// ---------------------------------------------------------------- log summaries

std::string describe_value(py::handle value) {
    PyObject *v = value.ptr();
    if (PyUnicode_Check(v)) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(v);
        py::str preview = head(value, kPreviewLength);
        if (length > kPreviewLength) {
            preview = py::reinterpret_steal<py::str>(PyUnicode_Concat(preview.ptr(), VP_STR("...").ptr()));
        }
        return type_name(value) + "(len=" + std::to_string(length) + ", preview=" + quoted(preview) + ")";
    }
    if (PyBool_Check(v)) {
        return v == Py_True ? "bool(value=True)" : "bool(value=False)";
    }
    if (PyLong_Check(v)) {
        return type_name(value) + "(value=" + builtin_repr(&PyLong_Type, value) + ")";
    }
    if (PyFloat_Check(v)) {
        return type_name(value) + "(value=" + builtin_repr(&PyFloat_Type, value) + ")";
    }
    if (PyComplex_Check(v)) {
        return type_name(value) + "(value=" + builtin_repr(&PyComplex_Type, value) + ")";
    }
    if (PyBytes_Check(v) || PyByteArray_Check(v) || PyMemoryView_Check(v) || PyList_Check(v) || PyTuple_Check(v) ||
        PyAnySet_Check(v) || is_mapping(value)) {
        return type_name(value) + "(len=" + length_text(value) + ")";
    }
    return type_name(value);
}

// One entry of a mapping's summary; the value described by `describe`, or by describe_value when null.
std::string mapping_entry(py::handle key, py::handle value, py::handle describe) {
    std::string key_text = PyUnicode_Check(key.ptr()) ? utf8(head(key, kPreviewLength)) : type_name(key);
    return key_text + "=" + (describe ? utf8(text_of(describe(value))) : describe_value(value));
}

std::string summarize_mapping(py::handle mapping, py::handle describe) {
    std::string out = "{";
    Py_ssize_t shown = 0;
    auto add = [&](py::handle key, py::handle value) {
        if (shown == kSummaryMaxItems) {
            return false;
        }
        out += shown ? ", " : "";
        out += mapping_entry(key, value, describe);
        ++shown;
        return true;
    };
    bool complete = true;
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
            py::object key_ref = py::reinterpret_borrow<py::object>(key);
            py::object value_ref = py::reinterpret_borrow<py::object>(value);
            if (!add(key_ref, value_ref)) {
                complete = false;
                break;
            }
        }
    } else {
        for (py::handle item : mapping.attr(VP_STR("items"))()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            if (!add(pair[0], pair[1])) {
                complete = false;
                break;
            }
        }
    }
    if (!complete) {
        Py_ssize_t size = PyObject_Size(mapping.ptr());
        std::string rest = kUnavailable;
        if (size < 0) {
            absorb_ordinary_error();
        } else {
            rest = std::to_string(size - kSummaryMaxItems);
        }
        out += ", ...(+" + rest + " keys)";
    }
    return out + "}";
}

py::str bounded(py::str summary) {
    if (PyUnicode_GET_LENGTH(summary.ptr()) <= kSummaryMaxLength) {
        return summary;
    }
    return py::reinterpret_steal<py::str>(
        PyUnicode_Concat(head(summary, kSummaryMaxLength - 3).ptr(), VP_STR("...").ptr()));
}

// Runs a summary; an ordinary failure (a broken value or override) gives the placeholder text.
template <typename F>
py::str never_failing(F &&make) {
    try {
        return make();
    } catch (py::error_already_set &e) {
        vp::catch_exception(e);
        return py::str(kUnavailable);
    }
}

py::str summarize_value(py::handle self, py::handle value) {
    return never_failing([&] {
        py::object dumped = vorl::input_map::shallow_dump(value);
        py::object summary = is_mapping(dumped) ? self.attr(VP_STR("_summarize_log_mapping"))(dumped)
                                                : self.attr(VP_STR("_describe_log_value"))(dumped);
        return bounded(text_of(summary));
    });
}

}  // namespace

namespace vorl::steps {

py::str summarize_log_value(py::handle value) {
    return never_failing([&] {
        py::object dumped = vorl::input_map::shallow_dump(value);
        return bounded(py::str(is_mapping(dumped) ? summarize_mapping(dumped, py::handle()) : describe_value(dumped)));
    });
}

}  // namespace vorl::steps

namespace {

// (sorted keys joined by ",", {key: type name}) of a state; keys that are not all texts are ordered by
// their text forms, and a state without keys gives the placeholder text.
py::tuple state_keys(py::handle state) {
    py::dict types;
    py::object dumped = vorl::input_map::shallow_dump(state);
    if (!is_mapping(dumped)) {
        return py::make_tuple(py::str(kUnavailable), types);
    }
    py::list keys;
    bool all_text = true;
    for (py::handle item : dumped.attr(VP_STR("items"))()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        types[pair[0]] = py::str(type_name(pair[1]));
        all_text = all_text && PyUnicode_Check(pair[0].ptr());
        keys.append(all_text ? py::object(pair[0]) : py::object(text_of(pair[0])));
    }
    if (!all_text) {
        keys = py::list();
        for (auto entry : types) {
            py::handle key = entry.first;
            keys.append(PyUnicode_Check(key.ptr()) ? py::reinterpret_borrow<py::object>(key) : py::object(text_of(key)));
        }
    }
    keys.attr("sort")();
    return py::make_tuple(py::str(",").attr("join")(keys), types);
}

// ---------------------------------------------------------------- span and debug lines

#define SPAN_ATTRIBUTE(name) VP_CACHED(VP_IMPORT(kTracing, "SpanAttributes").attr(name))
#define SPAN_EVENT(name) VP_CACHED(VP_IMPORT(kTracing, "SpanEvents").attr(name))
#define ERROR_CATEGORY(name) VP_CACHED(VP_IMPORT(kTracing, "ErrorCategory").attr(name))

void set_span_attributes(py::handle self, py::handle span, py::handle state, py::handle thread_id) {
    if (!vp::truthy(span.attr(VP_STR("is_recording"))())) {
        return;
    }
    py::dict described;  // set at once, in this order
    described[SPAN_ATTRIBUTE("STEP_NAME")] = self.attr(VP_STR("name"));
    described[SPAN_ATTRIBUTE("STEP_TYPE")] = py::str(type_name(self));
    described[SPAN_ATTRIBUTE("STEP_HAS_CACHE")] = py::bool_(vp::truthy(self.attr(VP_STR("is_cache_enabled"))));
    described[SPAN_ATTRIBUTE("STEP_ERROR_HANDLER_TYPE")] = py::str(type_name(self.attr(VP_STR("error_handler"))));
    described[SPAN_ATTRIBUTE("STEP_HAS_RETRY_POLICY")] = py::bool_(!self.attr(VP_STR("retry_policy")).is_none());
    described[SPAN_ATTRIBUTE("THREAD_ID")] = is_present(thread_id) ? text_of(thread_id) : py::str("unknown");
    py::tuple keys = py::reinterpret_borrow<py::tuple>(self.attr(VP_STR("_get_state_keys"))(state));
    described[SPAN_ATTRIBUTE("INPUT_STATE_KEYS")] = keys[0];
    span.attr(VP_STR("set_attributes"))(described);
    py::dict attributes;
    attributes["state_summary"] = py::str(vp::safe_repr(keys[1], kUnavailable));
    span.attr(VP_STR("add_event"))(SPAN_EVENT("STEP_ENTRY"), py::arg("attributes") = attributes);
}

// Calls a tracing or logging helper whose ordinary failures must not change the step's outcome.
template <typename F>
void quietly(F &&call) {
    try {
        call();
    } catch (py::error_already_set &e) {
        vp::catch_exception(e);
    }
}

py::object thread_id_of(py::handle config) {
    if (config.is_none() || !is_present(config)) {
        return py::none();
    }
    py::object configurable;
    if (PyDict_Check(config.ptr())) {
        PyObject *found = PyDict_GetItemWithError(config.ptr(), VP_STR("configurable").ptr());
        if (!found) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::none();
        }
        configurable = py::reinterpret_borrow<py::object>(found);
    } else {
        configurable = config.attr(VP_STR("get"))(VP_STR("configurable"), py::dict());
    }
    if (PyDict_Check(configurable.ptr())) {
        PyObject *found = PyDict_GetItemWithError(configurable.ptr(), VP_STR("thread_id").ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        return found ? py::reinterpret_borrow<py::object>(found) : py::object(py::none());
    }
    return configurable.attr(VP_STR("get"))(VP_STR("thread_id"));
}

// The node configuration the step sees: with the thread id of its invocation when that was generated and not
// handed to the graph library (a copy; the graph's own configuration stays as it is).
py::object config_for_step(py::object config) {
    if (!PyDict_Check(config.ptr()) || !thread_id_of(config).is_none()) {
        return config;
    }
    py::object thread_id = vorl::tracing::invocation_thread_id();
    if (thread_id.is_none()) {
        return config;
    }
    PyObject *configurable = PyDict_GetItemWithError(config.ptr(), VP_STR("configurable").ptr());
    if (!configurable && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (configurable && !PyDict_Check(configurable)) {
        return config;
    }
    auto copy = [](PyObject *dict) {
        PyObject *copied = dict ? PyDict_Copy(dict) : PyDict_New();
        if (!copied) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::dict>(copied);
    };
    py::dict shown = copy(configurable);
    shown[VP_STR("thread_id")] = thread_id;
    py::dict result = copy(config.ptr());
    result[VP_STR("configurable")] = shown;
    return result;
}

std::string log_prefix(py::handle self, py::handle thread_id) {
    std::string prefix = is_present(thread_id) ? "|thread: " + utf8(text_of(thread_id)) + "|" : "|thread: N/A|";
    return prefix + "|step: " + utf8(text_of(self.attr(VP_STR("name")))) + "|";
}

void debug_line(py::handle logger, const std::string &text) { logger.attr(VP_STR("debug"))(py::str(text)); }

// The summary in a debug line, through the step so that a replaced `_summarize_log_value` is used.
std::string log_summary(py::handle self, py::handle value) {
    return utf8(text_of(self.attr(VP_STR("_summarize_log_value"))(value)));
}

bool is_awaitable(py::handle value) {
    PyTypeObject *type = Py_TYPE(value.ptr());
    return !value.is_none() && !PyDict_Check(value.ptr()) && type->tp_as_async && type->tp_as_async->am_await;
}

// ---------------------------------------------------------------- the node

// Runs `execute` as a graph node: span, entry and exit debug lines, failures handed to the error
// handler. With `for_cache`, an update that the handler produced leaves as a `handled_failure` error,
// so the cache wrapper around this function never stores it.
Coro run_node(py::object self, py::object state, py::object runtime, py::object config, bool for_cache) {
    vp::Local thread_id = thread_id_of(config);
    vp::Local logger = self.attr(VP_STR("_logger"));
    bool debug_enabled = vp::truthy(logger.attr(VP_STR("isEnabledFor"))(kDebugLevel));
    std::string prefix = debug_enabled ? log_prefix(self, thread_id) : std::string();

    // Without a tracer provider every span would be a non-recording one: open none.
    const bool traced = vorl::tracing::spans_may_record();
    vorl::tracing::CurrentSpan current;
    vp::Local span = py::none();
    if (traced) {
        py::str span_name = py::reinterpret_steal<py::str>(
            PyUnicode_Concat(VP_STR("pipeline.step.").ptr(), text_of(self.attr(VP_STR("name"))).ptr()));
        span = current.start(span_name);
    }

    vp::Local outcome = py::none();
    std::optional<py::error_already_set> failure;  // what leaves the node
    bool exception_occurred = false;
    bool handled = false;
    bool passes_through = false;  // control flow leaves the span as if nothing happened
    try {
        if (traced) {
            quietly([&] {
                if (resolves_to_base(self, VP_STR("_set_step_span_attributes"))) {
                    set_span_attributes(self, span, state, thread_id);
                } else {
                    self.attr(VP_STR("_set_step_span_attributes"))(span, state, thread_id);
                }
            });
        }
        if (debug_enabled) {
            debug_line(logger, prefix + "ENTRY| Input: " + log_summary(self, state));
        }
        std::optional<py::error_already_set> caught;
        try {
            py::object executing = self.attr(VP_STR("execute"))(state, runtime, config);
            outcome = co_await executing;
        } catch (py::error_already_set &e) {
            caught = e;
        }
        if (!caught) {
            if (traced) {
                quietly([&] { VP_IMPORT(kTracing, "set_span_success")(span, outcome); });
            }
        } else {
            vp::Local error = caught->value();
            bool cancelled = vorl::steps::is_cancellation(error);
            if (!cancelled && vp::is_control_flow(error)) {
                passes_through = true;
                throw *caught;
            }
            exception_occurred = true;
            if (cancelled) {
                quietly([&] {
                    py::object context = self.attr(VP_STR("_get_error_context"))(error, state);
                    vorl::steps::prefix_message_once(error, py::str(context), ": ");
                });
            }
            if (traced) {
                quietly([&] {
                    VP_IMPORT(kTracing, "set_span_error")(
                        span, error, cancelled ? ERROR_CATEGORY("CANCELLED") : ERROR_CATEGORY("GENERIC"));
                });
            }
            if (cancelled) {
                // The handler logs it (and may prefix it); the node stays cancelled whatever it returns.
                try {
                    self.attr(VP_STR("_handle_execution_error"))(error, state, runtime);
                } catch (py::error_already_set &e) {
                    if (!vorl::steps::is_cancellation(e.value()) && vp::is_control_flow(e.value())) {
                        throw;
                    }
                    if (!e.value().is(error)) {
                        PyException_SetContext(error.ptr(), py::object(e.value()).release().ptr());
                    }
                }
                throw *caught;
            }
            caught.reset();  // the handler's outcome takes the failure's place
            outcome = self.attr(VP_STR("_handle_execution_error"))(error, state, runtime);
            if (is_awaitable(outcome)) {
                outcome = co_await outcome;
            }
            handled = true;
        }
    } catch (py::error_already_set &e) {
        failure = e;
    }

    if (debug_enabled) {
        try {
            std::string suffix;
            if (exception_occurred) {
                suffix = " Error occurred during execution";
            } else if (!failure && !outcome.is_none()) {
                suffix = " Output: " + log_summary(self, outcome);
            }
            debug_line(logger, prefix + "EXIT|" + suffix);
        } catch (py::error_already_set &e) {
            failure = e;
        }
    }

    if (traced) {
        current.end(failure && !passes_through ? failure->value() : py::object());
    }
    if (failure) {
        if (!passes_through) {
            vorl::steps::record_failed_step(failure->value(), self);
        }
        throw *failure;
    }
    if (for_cache && handled) {
        vp::raise_instance(py::reinterpret_borrow<py::object>(handled_failure)(outcome));
    }
    co_return outcome;
}

Coro node_func(py::object self, py::object state, py::object runtime, py::object config) {
    return run_node(std::move(self), std::move(state), std::move(runtime), std::move(config), false);
}

Coro cacheable_node(py::object self, py::object state, py::object runtime, py::object config) {
    return run_node(std::move(self), std::move(state), std::move(runtime), std::move(config), true);
}

// The default cache key of a call, for the store's key function; a call whose inputs have no stable key
// is refused with `uncacheable_call`, so that it runs outside the cache.
py::object default_cache_key(py::handle self, py::handle state, py::handle runtime, py::handle) {
    py::object key = vorl::steps::default_cache_key(self, state, runtime);
    if (!key) {
        vp::raise_instance(py::reinterpret_borrow<py::object>(uncacheable_call)());
    }
    return key;
}

void warn_uncacheable_once(py::handle self) {
    if (vp::truthy(py::getattr(self, VP_STR("_warned_uncacheable"), py::bool_(false)))) {
        return;
    }
    self.attr(VP_STR("_warned_uncacheable")) = py::bool_(true);
    self.attr(VP_STR("_logger"))
        .attr("warning")("Step %r: its inputs have no stable cache key, so its results are not cached. Pass a "
                         "key_func in its CacheConfig to cache them.",
                         self.attr(VP_STR("name")));
}

// Awaits the cache wrapper; an update produced by the error handler comes back unstored, and a call
// without a stable key runs without the cache.
Coro through_cache(py::object self, py::object wrapper, py::object state, py::object runtime, py::object config) {
    vp::Local carried;
    try {
        py::object pending = wrapper(state, runtime, config);
        py::object result = co_await pending;
        co_return result;
    } catch (py::error_already_set &e) {
        if (e.matches(handled_failure)) {
            carried = py::tuple(e.value().attr(VP_STR("args")))[0];
        } else if (!e.matches(uncacheable_call)) {
            throw;
        }
    }
    if (carried) {
        co_return carried;
    }
    warn_uncacheable_once(self);
    py::object uncached = self.attr(VP_STR("_node_func"))(state, runtime, config);
    co_return co_await uncached;
}

Coro execute_step(py::object self, py::object state, py::object runtime, py::object config) {
    config = config_for_step(std::move(config));
    py::object wrapper = self.attr(VP_STR("_cache_wrapper"));
    if (!wrapper.is_none()) {
        Coro cached = through_cache(self, std::move(wrapper), state, runtime, config);
        co_return co_await std::move(cached);
    }
    if (resolves_to_base(self, VP_STR("_node_func"))) {
        Coro node = run_node(self, state, runtime, config, false);
        co_return co_await std::move(node);
    }
    py::object node = self.attr(VP_STR("_node_func"))(state, runtime, config);
    co_return co_await node;
}

Coro execute_direct(py::object self, py::object state, py::object runtime, py::object config) {
    py::object wrapper = self.attr(VP_STR("_cache_wrapper"));
    if (!wrapper.is_none()) {
        Coro cached = through_cache(self, std::move(wrapper), state, runtime, config);
        co_return co_await std::move(cached);
    }
    py::object step = self.attr(VP_STR("_execute_step"))(state, runtime, config);
    co_return co_await step;
}

Coro invoke(py::object self, py::object state, py::object runtime, py::object config) {
    py::object step = self.attr(VP_STR("_execute_step"))(state, runtime, config);
    co_return co_await step;
}

Coro abstract_execute(py::object, py::object, py::object, py::object) {
    vp::raise_instance(VP_IMPORT("vorl_pipeline.exceptions", "PipelineNotImplementedError")());
    co_return py::none();
}

// ---------------------------------------------------------------- construction and protocol

// Refuses what the constructor cannot use, before anything is set.
void check_step_arguments(py::handle name, py::handle retry_config, py::handle error_handler, py::handle cache) {
    namespace arguments = vorl::arguments;
    arguments::check_name("name", name);
    arguments::check_optional_instance("retry_config", retry_config,
                                       VP_IMPORT("vorl_pipeline.utils.retry_converter", "RetryConfig"),
                                       "a RetryConfig or None");
    arguments::check_optional_instance(
        "error_handler", error_handler,
        VP_IMPORT("vorl_pipeline.steps.step_error_handler.step_error_handler", "BaseStepErrorHandler"),
        "a step error handler (BaseStepErrorHandler) or None");
    arguments::check_optional_instance("cache", cache, VP_IMPORT("vorl_pipeline.types", "CacheConfig"),
                                       "a CacheConfig or None");
    if (!cache.is_none()) {
        arguments::check_has_method("cache.store", cache.attr(VP_STR("store")), "cache",
                                    "a cache store (with a cache() decorator)");
    }
}

void init(py::handle self, py::handle name, py::handle retry_config, py::handle error_handler, py::handle cache) {
    check_step_arguments(name, retry_config, error_handler, cache);
    self.attr(VP_STR("name")) = name;
    self.attr(VP_STR("_logger")) = VP_IMPORT("vorl_core.utils.logger_manager", "LoggerManager")().attr("get_logger")(name);
    self.attr(VP_STR("error_handler")) =
        error_handler.is_none()
            ? VP_IMPORT("vorl_pipeline.steps.step_error_handler.raise_step_error_handler", "RaiseStepErrorHandler")()
            : py::reinterpret_borrow<py::object>(error_handler);
    self.attr(VP_STR("is_excluded")) = py::bool_(false);
    if (!retry_config.is_none() && vp::truthy(py::getattr(retry_config, VP_STR("timeout"), py::none()))) {
        self.attr(VP_STR("_logger")).attr("warning")("Timeout is not supported. This configuration will be ignored.");
    }
    self.attr(VP_STR("retry_policy")) =
        VP_IMPORT("vorl_pipeline.utils.retry_converter", "retry_config_to_langgraph_policy")(retry_config);
    self.attr(VP_STR("cache_store")) = py::none();
    self.attr(VP_STR("_cache_wrapper")) = py::none();
    if (!cache.is_none()) {
        VP_IMPORT("vorl_core.utils.imports", "check_optional_packages")("vorl_datastore", py::arg("extras") = "cache");
        py::object store = cache.attr(VP_STR("store"));
        self.attr(VP_STR("cache_store")) = store;
        py::object cache_name = cache.attr(VP_STR("name"));
        if (!is_present(cache_name)) {
            cache_name = py::str("step_") + text_of(self.attr(VP_STR("name")));
        }
        py::object target = resolves_to_base(self, VP_STR("_node_func"))
                                ? VP_IMPORT("types", "MethodType")(cacheable_node_func, self)
                                : self.attr(VP_STR("_node_func"));
        py::object key_func = cache.attr(VP_STR("key_func"));
        if (key_func.is_none()) {
            key_func = self.attr(VP_STR("_default_cache_key"));
        }
        py::object decorator = store.attr("cache")(py::arg("key_func") = key_func, py::arg("name") = cache_name);
        self.attr(VP_STR("_cache_wrapper")) = decorator(target);
    }
}

void set_excluded(py::handle self, py::handle value) {
    self.attr(VP_STR("_is_excluded")) = value;
    py::object logger = self.attr(VP_STR("_logger"));
    if (vp::truthy(logger.attr(VP_STR("isEnabledFor"))(kDebugLevel))) {
        debug_line(logger, "Step " + quoted(self.attr(VP_STR("name"))) + " marked as excluded: " +
                               utf8(text_of(value)));
    }
}

py::object add_to_graph(py::handle self, py::handle graph, py::handle previous_endpoints,
                        const py::object &retry_policy) {
    py::object policy = retry_policy.is_none() ? self.attr(VP_STR("retry_policy")) : retry_policy;
    py::object name = self.attr(VP_STR("name"));
    graph.attr("add_node")(name, self.attr(VP_STR("_execute_step")), py::arg("retry_policy") = policy);
    VP_IMPORT("vorl_pipeline.utils.graph", "create_edge")(graph, previous_endpoints, name);
    py::list endpoints;
    endpoints.append(name);
    return endpoints;
}

py::object handle_execution_error(py::handle self, py::handle exception, py::handle state, py::handle runtime) {
    py::object context = self.attr(VP_STR("_get_error_context"))(exception, state);
    return self.attr(VP_STR("error_handler")).attr(VP_STR("handle"))(exception, state, runtime, context);
}

py::object error_context(py::handle self, py::handle exception, py::handle state) {
    return VP_IMPORT("vorl_pipeline.utils.error_handling", "ErrorContext")(
        py::arg("exception") = exception, py::arg("step_name") = self.attr(VP_STR("name")),
        py::arg("step_type") = py::str(type_name(self)), py::arg("state") = state, py::arg("operation") = "execution");
}

// ---------------------------------------------------------------- composition operators

bool is_step(py::handle value) { return vp::isinstance(value, step_class); }

const py::object &pipeline_class() { return VP_IMPORT("vorl_pipeline.pipeline.pipeline", "Pipeline"); }

bool is_pipeline(py::handle value) { return vp::isinstance(value, pipeline_class()); }

py::object pipeline_of(py::list steps) { return pipeline_class()(steps); }

py::object pipeline_of(py::list steps, py::handle state_type) {
    return pipeline_class()(steps, py::arg("state_type") = state_type);
}

py::list step_list(std::initializer_list<py::handle> steps) {
    py::list out;
    for (py::handle step : steps) {
        out.append(step);
    }
    return out;
}

py::object bar(py::handle self, py::handle other) {
    if (is_step(other)) {
        return pipeline_of(step_list({self, other}));
    }
    if (!is_pipeline(other)) {
        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    }
    py::list steps = step_list({self});
    for (py::handle step : other.attr("steps")) {
        steps.append(step);
    }
    return pipeline_of(steps, other.attr("state_type"));
}

py::object left_shift(py::handle self, py::handle other) {
    if (is_step(other)) {
        return pipeline_of(step_list({self, other}));
    }
    if (!is_pipeline(other)) {
        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    }
    py::object own = pipeline_of(step_list({self}), other.attr("state_type"));
    return own.attr("__lshift__")(other);
}

py::object right_shift(py::handle self, py::handle other) {
    if (is_step(other)) {
        return pipeline_of(step_list({other, self}));
    }
    if (!is_pipeline(other)) {
        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    }
    py::object own = pipeline_of(step_list({self}), other.attr("state_type"));
    return other.attr("__lshift__")(own);
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.pipeline_step", false) {
    module.doc() = "The base of every pipeline step, and the step protocol graph building speaks.";
    module.attr("STEP_LOG_SUMMARY_MAX_LENGTH") = py::int_(kSummaryMaxLength);
    module.attr("STEP_LOG_SUMMARY_MAX_ITEMS") = py::int_(kSummaryMaxItems);
    module.attr("STEP_LOG_VALUE_PREVIEW_LENGTH") = py::int_(kPreviewLength);
    module.attr("LANGGRAPH_CONFIG_PREFIX") = py::str("langgraph_");

    handled_failure = PyErr_NewException("vorl_pipeline.steps.pipeline_step.HandledStepFailure",
                                         PyExc_BaseException, nullptr);
    uncacheable_call = PyErr_NewException("vorl_pipeline.steps.pipeline_step.UncacheableStepCall",
                                          PyExc_BaseException, nullptr);
    if (!handled_failure || !uncacheable_call) {
        throw py::error_already_set();
    }
    cacheable_node_func = vp::make_async_function("_node_func", "BasePipelineStep._node_func",
                                                  "vorl_pipeline.steps.pipeline_step",
                                                  "self, state, runtime, config=None", cacheable_node)
                              .release();

    vp::ClassBuilder step(module, "BasePipelineStep", py::make_tuple(VP_IMPORT("abc", "ABC")));
    step.doc("A named operation on the pipeline state, run as one node of the state graph.")
        .def("__init__", "self, name, retry_config=None, error_handler=None, cache=None", init)
        .def_property("input_state_keys", [](py::handle) { return py::none(); },
                      {.doc = "State keys the step reads; None: any key."})
        .def_property("output_state_keys", [](py::handle) { return py::none(); },
                      {.doc = "State keys the step writes; None: not known beforehand."})
        .def_property("is_cache_enabled", [](py::handle self) { return !self.attr(VP_STR("cache_store")).is_none(); },
                      {.doc = "Whether the step has a cache."})
        .def_property("is_excluded", [](py::handle self) { return self.attr(VP_STR("_is_excluded")); }, set_excluded,
                      {.doc = "Whether the step is switched off in its pipeline."})
        .def_async("_execute_step", "self, state, runtime, config=None", execute_step,
                   {.doc = "The graph node function: the cache wrapper when set, else the traced wrapper."})
        .def_async("invoke", "self, state, runtime, config=None", invoke,
                   {.doc = "Runs the step as its graph node would, and returns its update."})
        .def("add_to_graph", "self, graph, previous_endpoints, retry_policy=None", add_to_graph,
             {.doc = "Adds the step's node after the previous endpoints and returns the new endpoints."})
        .def_async("execute", "self, state, runtime, config=None", abstract_execute,
                   {.doc = "The step's own work: returns the keys it changes, None, or a Command.",
                    .abstract = true})
        .def_async("_node_func", "self, state, runtime, config=None", node_func,
                   {.doc = "Runs execute inside a span with debug lines, handing failures to the error handler."})
        .def("_summarize_log_value", "self, value", summarize_value,
             {.doc = "Bounded summary of a state or result for debug lines."})
        .def("_summarize_log_mapping", "self, value",
             [](py::handle self, py::handle value) {
                 return never_failing([&] {
                     return py::str(summarize_mapping(value, self.attr(VP_STR("_describe_log_value"))));
                 });
             },
             {.doc = "Summary of a mapping: at most 20 entries, each value described."})
        .def("_describe_log_value", "self, value",
             [](py::handle, py::handle value) { return never_failing([&] { return py::str(describe_value(value)); }); },
             {.doc = "Type, size and a short preview of one value."})
        .def("_default_cache_key", "self, state, runtime, config=None", default_cache_key,
             {.doc = "The cache key a step's cache uses without a key_func: a digest of the inputs the step "
                     "reads (its resolved input map; else its declared input state keys, or the whole state and "
                     "context), so that the same inputs hit."})
        .def("_handle_execution_error", "self, exception, state, runtime", handle_execution_error,
             {.doc = "Hands a failure and its error context to the error handler."})
        .def("_get_error_context", "self, exception, state", error_context,
             {.doc = "The ErrorContext describing a failure of this step."})
        .def("_get_state_keys", "self, state",
             [](py::handle, py::handle state) -> py::object {
                 try {
                     return state_keys(state);
                 } catch (py::error_already_set &e) {
                     vp::catch_exception(e);
                     return py::make_tuple(py::str(kUnavailable), py::dict());
                 }
             },
             {.doc = "The state's keys, sorted and joined by ',', and the type name of each value."})
        .def("_set_step_span_attributes", "self, span, state, thread_id",
             set_span_attributes,
             {.doc = "Describes the step on its span, when the span records."})
        .def_async("execute_direct", "self, state, runtime, config=None", execute_direct,
                   {.doc = "Runs the step outside the graph with the same wrapper as its node."})
        .def("apply_exclusions", "self, exclusions",
             [](py::handle self, py::handle exclusions) {
                 self.attr(VP_STR("is_excluded")) = exclusions.attr("is_excluded")(self.attr(VP_STR("name")));
             },
             {.doc = "Excludes the step when the exclusion set names it, includes it otherwise."})
        .def("get_mermaid_diagram", "self", [](py::handle) { return py::str(""); },
             {.doc = "The step's Mermaid text; empty for a plain step."})
        .def("__or__", "self, other", bar, {.doc = "self | other: a new pipeline of this step and the other."})
        .def("__lshift__", "self, other", left_shift,
             {.doc = "self << other: a new pipeline running this step, then the other."})
        .def("__rshift__", "self, other", right_shift,
             {.doc = "self >> other: a new pipeline running the other, then this step."});
    step_class = step.build().release();
}
