// Span marking: success and error, recorded exceptions and events, the texts they carry masked.
#include "vorl_pipeline/observability/tracing.hpp"
#include "vorl_pipeline/observability/tracing.parts.hpp"

#include "native/bridge.hpp"
#include "vorl_pipeline/utils/redaction.hpp"

#include <utility>

namespace {
namespace py = pybind11;

// str(value) for telemetry, or `fallback` when str() fails (interrupts still propagate).
py::object telemetry_text(py::handle value, const char *fallback) {
    // A str passes through unchanged, subclasses included, without a call to their own __str__.
    if (PyUnicode_Check(value.ptr())) {
        return py::reinterpret_borrow<py::object>(value);
    }
    if (PyObject *text = PyObject_Str(value.ptr())) {
        return py::reinterpret_steal<py::object>(text);
    }
    // Building error_already_set takes the pending error off the thread, so the fallback string is
    // made with no exception set.
    vp::catch_exception(py::error_already_set());
    return py::str(fallback);
}

const py::object &ok_status() {
    // One status object serves every successful span, since it carries nothing specific to a span.
    return VP_CACHED(
        VP_IMPORT("opentelemetry.trace", "Status")(VP_IMPORT("opentelemetry.trace", "StatusCode").attr("OK")));
}

py::object event_attributes(std::initializer_list<std::pair<const char *, py::object>> items) {
    py::dict attributes;
    for (const auto &[key, value] : items) {
        attributes[key] = value;
    }
    return attributes;
}

// `"".join(traceback.format_exception(error))`, the causes and contexts of `error` included.
py::object formatted_traceback(py::handle error) {
    // Given the exception alone, format_exception takes the type and traceback from the object
    // itself.
    return py::str("").attr("join")(VP_MODULE_OBJ("traceback").attr("format_exception")(error));
}

}  // namespace

namespace vorl::tracing {

py::object masked_text(py::handle error) {
    // The fallback text keeps an exception whose str() fails from raising a second error while the
    // first is being reported.
    return vorl::redaction::redact_secrets(telemetry_text(error, "<unprintable exception>"));
}

py::list key_texts(py::handle keys) {
    py::list texts;
    // Iterating a mapping yields its keys, so callers pass the mapping itself. Order is kept as
    // found: state_keys sorts afterwards, set_span_success does not.
    for (py::handle key : py::reinterpret_borrow<py::iterable>(keys)) {
        texts.append(telemetry_text(key, "<unprintable key>"));
    }
    return texts;
}

py::object join_keys(const py::list &texts) {
    // Every item must be a str, which key_texts ensures. The texts "b" and "a" give "b,a".
    PyObject *joined = PyUnicode_Join(VP_STR(",").ptr(), texts.ptr());
    if (!joined) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(joined);
}

py::object error_status(py::handle description) {
    // Built anew for each error because the description differs, unlike the shared OK status.
    return vorl::tracing::trace_api(VP_STR("Status"))(
        vorl::tracing::trace_api(VP_STR("StatusCode")).attr(VP_STR("ERROR")), py::arg("description") = description);
}

void set_span_success(py::handle exit_event, py::handle span, py::handle result, py::handle output_attr) {
    // Only None counts as no update; an empty dict is still reported as "success_with_update".
    py::handle state = result.is_none() ? VP_STR("success_no_update") : VP_STR("success_with_update");
    // Key texts are built only for a dict result on a recording span. The event and the status
    // below are sent in either case.
    if (PyDict_Check(result.ptr()) && vp::truthy(vp::call_method(span, VP_STR("is_recording")))) {
        vp::call_method(span, VP_STR("set_attribute"), output_attr, join_keys(key_texts(result)));
    }
    py::dict attributes;
    attributes[VP_STR("status")] = state;
    vorl::tracing::add_span_event(span, exit_event, attributes);
    vp::call_method(span, VP_STR("set_status"), ok_status());
}

void set_span_error(py::handle error_event, py::handle span, py::handle exception, py::handle category) {
    // Masked once and used for both the event and the status, so the two show the same text. The
    // type name goes into its own attribute and not into the status description.
    py::object message = masked_text(exception);
    py::object attributes = event_attributes({
        {"error_type", py::str(vp::type_name(exception))},
        {"error_message", message},
        {"category", py::reinterpret_borrow<py::object>(category)},
    });
    vorl::tracing::add_span_event(span, error_event, attributes);
    vp::call_method(span, VP_STR("set_status"), error_status(message));
}

}  // namespace vorl::tracing

void vorl::tracing::mark_span_success(py::handle span, py::handle result) {
    // These are the names the Python-facing function has as its bound event and default attribute,
    // so both routes mark a span alike.
    set_span_success(VP_CACHED(tracing_module().attr("SpanEvents").attr("STEP_EXIT")), span, result,
                     VP_CACHED(tracing_module().attr("SpanAttributes").attr("OUTPUT_STATE_KEYS")));
}

void vorl::tracing::mark_span_error(py::handle span, py::handle error, py::handle category) {
    set_span_error(VP_CACHED(tracing_module().attr("SpanEvents").attr("STEP_ERROR")), span, error, category);
}

void vorl::tracing::record_exception(py::handle span, py::handle error) {
    py::dict masked;
    // OpenTelemetry lays the given attributes over those it derives from the exception, so these
    // keys must match its own names exactly for the masked texts to replace the raw ones.
    masked[VP_STR("exception.message")] = masked_text(error);
    // Masking runs on the joined traceback, which also covers the messages of causes and contexts.
    masked[VP_STR("exception.stacktrace")] = vorl::redaction::redact_secrets(formatted_traceback(error));
    vp::call_method_with_names(span, VP_STR("record_exception"), VP_CACHED(py::make_tuple(VP_STR("attributes"))), error,
                               masked);
}

void vorl::tracing::add_span_event(py::handle span, py::handle event, py::handle attributes) {
    // The names tuple labels the trailing arguments: event goes by position, attributes by
    // keyword.
    vp::call_method_with_names(span, VP_STR("add_event"), VP_CACHED(py::make_tuple(VP_STR("attributes"))), event,
                               attributes);
}
