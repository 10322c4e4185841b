// What the model-driven adapters share: the fallback reasons, the default route's output, the guarded
// model call; for the two
// language-model adapters also the request built from a router input, the reading of the route from
// the model's answer, one routing attempt that says why it found no route, and the image preset (those
// defined in lm_router/lm_router_adapter.lm_requests.cpp).
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend/base_adapter.hpp"
#include "vorl_pipeline/utils/redaction.hpp"

#include <string>
#include <utility>

namespace vorl::router {
namespace py = pybind11;

inline const py::object &fallback_reason() { return VP_IMPORT("vorl_pipeline.router.schema", "FallbackReason"); }
inline const py::object &invoke_error() { return VP_CACHED(fallback_reason().attr("INVOKE_ERROR")); }
inline const py::object &no_answer() { return VP_CACHED(fallback_reason().attr("NO_ANSWER")); }
inline const py::object &unknown_route() { return VP_CACHED(fallback_reason().attr("UNKNOWN_ROUTE")); }

// Whether a backend's answer names no route: None or the empty text.
inline bool is_no_route(py::handle route) {
    return route.is_none() || (PyUnicode_Check(route.ptr()) && PyUnicode_GET_LENGTH(route.ptr()) == 0);
}

// The RouterOutput of a router's default route, taken for `reason` (a FallbackReason).
inline py::object default_route_output(py::handle default_route, py::handle reason) {
    return VP_IMPORT("vorl_pipeline.router.schema", "RouterOutput")(py::arg("route") = default_route,
                                                                    py::arg("fallback_reason") = reason);
}

inline bool is_attachment(py::handle value) {
    return vp::isinstance(value, VP_IMPORT("vorl_inference.schema", "Attachment")) ||
           vp::isinstance(value, VP_IMPORT("vorl_inference.schema", "URLAttachment"));
}

// `keywords` with every entry of `extra` added; an entry it already has is the TypeError Python
// raises for a keyword argument given twice to `callee`.
inline py::dict with_keywords(py::dict keywords, py::handle extra, const std::string &callee) {
    for (auto item : py::reinterpret_borrow<py::dict>(extra)) {
        if (keywords.contains(item.first)) {
            vp::raise(PyExc_TypeError, callee + "() got multiple values for keyword argument '" +
                                           py::str(item.first).cast<std::string>() + "'");
        }
        keywords[item.first] = item.second;
    }
    return keywords;
}

// The `text` and `extra_contents` keywords of a model request for `source`: a text alone, bytes or
// one attachment as a one-item attachment list (beside an empty text when `text_beside_attachments`),
// and for a tuple its texts joined by line feeds and its attachments in order (None when there are none).
py::dict lm_request_keywords(py::handle source, bool text_beside_attachments);

// Awaits a model call already made. An ordinary failure is logged as `prefix` and the failure's
// text, secrets redacted, and answers `failed`; cancellations and interrupts propagate.
inline vp::Coro guarded_model_call(py::object call, py::object logger, const char *prefix, py::object failed) {
    py::object failure;
    try {
        py::object answer = co_await call;
        co_return answer;
    } catch (py::error_already_set &e) {
        failure = vp::catch_exception(e);
    }
    logger.attr("warning")(std::string(prefix) + vorl::redaction::redacted_text(failure));
    co_return failed;
}

// The guarded call of a language-model request already made by an LM adapter.
vp::Coro guarded_lm_request(py::handle adapter, py::object call);

// How an adapter names the source of answers in its warnings, and whether it reads a structured
// output that is a mapping or a data model under its key even when it is empty (otherwise only a
// truthy structured output is read, and a data model is taken whole).
struct OutputWording {
    const char *source;  // "The language model" or "The LM request processor"
    bool reads_models;
};

// `mapping.get(key)`.
inline py::object value_under(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = vp::dict_entry(mapping, key);
        return value ? py::reinterpret_borrow<py::object>(value) : py::none();
    }
    return mapping.attr(VP_STR("get"))(key);
}

// The route in a model's answer: under the adapter's key of a mapping or of an LMOutput's structured
// output; None (with a warning where the answer is unusable) when there is none or it is no string.
py::object route_from_output(py::handle self, py::handle output, const OutputWording &wording);

// An LM adapter's `_process_lm_input(source, **kwargs)` and `_extract_route_from_output(output)`.
using LmProcessing = vp::Coro (*)(py::object self, py::object source, py::dict kwargs);
using RouteReading = py::object (*)(py::handle self, py::handle output);

// One routing attempt: the route the model named, or the FallbackReason why there is none
// (INVOKE_ERROR for a failed call, NO_ANSWER for an unusable answer, UNKNOWN_ROUTE for a route
// outside the filter).
vp::Coro select_route_or_reason(py::object self, py::object source, py::object route_filter, py::dict kwargs);

// The adapters' own `_select` bodies, run in the router's frame.
using LmSelection = vp::Coro (*)(py::object self, py::object source, py::object route_filter, py::dict kwargs);
inline vp::NativeBodies<LmSelection> &lm_selections() {
    static vp::NativeBodies<LmSelection> registered;
    return registered;
}

// Registers the hooks of an LM adapter class whose `_select`, `_process_lm_input` and
// `_extract_route_from_output` are `select_route_or_reason`, `processing` and `reading`.
void register_lm_adapter_hooks(py::handle cls, LmProcessing processing, RouteReading reading);

// `route` of the adapters: the attempt's route, or None when it found none.
vp::Coro route_or_none(py::object self, py::object source, py::object route_filter, py::dict kwargs);

inline constexpr const char *kDefaultLmOutputKey = "route";

// A class method `from_preset` of the class `class_name` whose body receives `captures` first.
template <typename F>
py::object preset_classmethod(vp::Module module, const char *class_name, vp::Signature signature,
                              vp::Captures captures, F impl, const char *doc) {
    return VP_IMPORT("builtins", "classmethod")(
        vp::make_function("from_preset", std::string(class_name) + ".from_preset", py::str(module.attr("__name__")),
                          std::move(signature), std::move(captures), std::move(impl), {.doc = doc}));
}

// The module constants of an LM adapter: the output key, the preset table (modality to model id,
// system prompt template, user prompt template) and the output transformer of preset invokers.
void publish_lm_adapter_constants(vp::Module module);

// The preset of `modality` in `presets`: (model id, system prompt template, user prompt template).
inline py::tuple preset_of(py::handle presets, py::handle modality) {
    int found = PyDict_Contains(presets.ptr(), modality.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    if (!found) {
        vp::raise(vorl::errors::value_error(),
                  "Unsupported modality " + vp::safe_repr(modality) + ". Supported modalities: " +
                      vp::safe_repr(py::list(py::reinterpret_borrow<py::object>(presets))) + ". Use one of the supported modalities.");
    }
    return py::reinterpret_borrow<py::tuple>(PyDict_GetItemWithError(presets.ptr(), modality.ptr()));
}

// A new dict of a mapping's entries (an empty one for None or an empty mapping).
inline py::dict copied_dict(py::handle mapping) {
    return vp::truthy(mapping) ? py::dict(VP_IMPORT("builtins", "dict")(mapping)) : py::dict();
}

// An invoker of the preset model (or of the caller's truthy `model_id`) whose configuration forces
// JSON output; `lm_invoker_kwargs` and its configuration are copied, never changed. The builder is
// looked up when called, so it can be replaced on its module.
py::object build_json_lm_invoker(py::handle preset_model_id, py::handle lm_invoker_kwargs,
                                 py::handle output_transformer);

}  // namespace vorl::router
