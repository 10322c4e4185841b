// What the model-driven adapters share: the fallback reasons, the default route's output, the guarded
// model call; for the two
// language-model adapters also the request built from a router input, the reading of the route from
// the model's answer, one routing attempt that says why it found no route, and the image preset.
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend/base_adapter.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"
#include "vorl_pipeline/utils/redaction.hpp"

#include <string>
#include <string_view>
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
inline py::dict lm_request_keywords(py::handle source, bool text_beside_attachments) {
    py::dict request;
    if (PyUnicode_Check(source.ptr())) {
        request["text"] = source;
        return request;
    }
    const bool is_bytes = PyBytes_Check(source.ptr());
    if (is_bytes || is_attachment(source)) {
        if (text_beside_attachments) {
            request["text"] = py::str("");
        }
        py::list contents;
        contents.append(is_bytes ? VP_IMPORT("vorl_inference.schema", "Attachment").attr("from_bytes")(source)
                                 : py::reinterpret_borrow<py::object>(source));
        request["extra_contents"] = contents;
        return request;
    }
    py::object items = py::reinterpret_steal<py::object>(PyObject_GetIter(source.ptr()));
    if (!items) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        vorl::arguments::refuse(vorl::errors::type_error(), "source",
                                "a str, bytes, an Attachment, a URLAttachment or a tuple of str and attachments", source);
    }
    py::list texts;
    py::list attachments;
    for (py::handle item : items) {
        if (PyUnicode_Check(item.ptr())) {
            texts.append(item);
        } else if (is_attachment(item)) {
            attachments.append(item);
        }
    }
    request["text"] = py::str("\n").attr("join")(texts);
    request["extra_contents"] = py::len(attachments) ? py::object(attachments) : py::object(py::none());
    return request;
}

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
inline vp::Coro guarded_lm_request(py::handle adapter, py::object call) {
    return guarded_model_call(std::move(call), adapter.attr(VP_STR("_logger")),
                              "An error occurred while processing the language model request: ", invoke_error());
}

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
inline py::object route_from_output(py::handle self, py::handle output, const OutputWording &wording) {
    const auto logger = [&]() -> py::object { return self.attr(VP_STR("_logger")); };
    py::object key = self.attr(VP_STR("lm_output_key"));
    const std::string_view source = wording.source;
    py::object route;
    if (PyDict_Check(output.ptr())) {
        route = value_under(output, key);
    } else if (vp::isinstance(output, VP_IMPORT("vorl_inference.schema", "LMOutput"))) {
        py::object structured = output.attr(VP_STR("structured_output"));
        const bool is_dict = PyDict_Check(structured.ptr());
        if (wording.reads_models && is_dict) {
            route = value_under(structured, key);
        } else if (wording.reads_models && vp::isinstance(structured, VP_IMPORT("pydantic", "BaseModel"))) {
            route = value_under(structured.attr("model_dump")(), key);
        } else if (!vp::truthy(structured)) {
            logger().attr("warning")(std::string(source) + " returned output without structured_output.");
            return py::none();
        } else {
            route = is_dict ? value_under(structured, key) : structured;
        }
    } else {
        logger().attr("warning")(std::string(source) + " returned an output that is not a dictionary or LMOutput: " +
                               vorl::redaction::redact_secrets(vp::safe_repr(output)) + ".");
        return py::none();
    }
    if (!route.is_none() && !PyUnicode_Check(route.ptr())) {
        logger().attr("warning")(std::string(source) + " returned a non-string route: " + vorl::redaction::redact_secrets(vp::safe_repr(route)) + ".");
        return py::none();
    }
    return route;
}

// An LM adapter's `_process_lm_input(source, **kwargs)` and `_extract_route_from_output(output)`.
using LmProcessing = vp::Coro (*)(py::object self, py::object source, py::dict kwargs);
using RouteReading = py::object (*)(py::handle self, py::handle output);

// The LM adapters' own hook bodies that a routing attempt runs in its own frame.
inline vp::NativeBodies<LmProcessing> &lm_processings() {
    static vp::NativeBodies<LmProcessing> registered;
    return registered;
}
inline vp::NativeBodies<RouteReading> &route_readings() {
    static vp::NativeBodies<RouteReading> registered;
    return registered;
}

// One routing attempt: the route the model named, or the FallbackReason why there is none
// (INVOKE_ERROR for a failed call, NO_ANSWER for an unusable answer, UNKNOWN_ROUTE for a route
// outside the filter).
inline vp::Coro select_route_or_reason(py::object self, py::object source, py::object route_filter, py::dict kwargs) {
    vp::Local output;
    if (const auto *own = lm_processings().find(self)) {
        vp::Coro processing = own->body(self, source, kwargs);
        output = co_await std::move(processing);
    } else {
        py::object processing = self.attr(VP_STR("_process_lm_input"))(source, **kwargs);
        output = co_await processing;
    }
    if (output.is(invoke_error())) {
        co_return output;
    }
    if (output.is_none()) {
        co_return no_answer();
    }
    const auto *reading = route_readings().find(self);
    py::object route = reading ? reading->body(self, output)
                               : py::object(self.attr(VP_STR("_extract_route_from_output"))(output));
    if (route_passes(self, route, route_filter)) {
        co_return route;
    }
    co_return route.is_none() ? no_answer() : unknown_route();
}

// The adapters' own `_select` bodies, run in the router's frame.
using LmSelection = vp::Coro (*)(py::object self, py::object source, py::object route_filter, py::dict kwargs);
inline vp::NativeBodies<LmSelection> &lm_selections() {
    static vp::NativeBodies<LmSelection> registered;
    return registered;
}

// Registers the hooks of an LM adapter class whose `_select`, `_process_lm_input` and
// `_extract_route_from_output` are `select_route_or_reason`, `processing` and `reading`.
inline void register_lm_adapter_hooks(py::handle cls, LmProcessing processing, RouteReading reading) {
    lm_selections().add(cls, VP_STR("_select"), select_route_or_reason);
    lm_processings().add(cls, VP_STR("_process_lm_input"), processing);
    route_readings().add(cls, VP_STR("_extract_route_from_output"), reading);
}

// `route` of the adapters: the attempt's route, or None when it found none.
inline vp::Coro route_or_none(py::object self, py::object source, py::object route_filter, py::dict kwargs) {
    py::object selecting = self.attr(VP_STR("_select"))(source, route_filter, **kwargs);
    py::object selected = co_await selecting;
    co_return vp::isinstance(selected, fallback_reason()) ? py::object(py::none()) : selected;
}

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
inline void publish_lm_adapter_constants(vp::Module module) {
    vp::Module image = vp::Module::import("vorl_pipeline.router.preset.lm_based.image_domain_specific");
    py::dict presets;
    presets["image"] = py::make_tuple(image.attr("DEFAULT_MODEL_ID"), image.attr("IMAGE_ROUTER_SYSTEM_PROMPT"),
                                      image.attr("IMAGE_ROUTER_USER_PROMPT"));
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object tuple_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyTuple_Type));
    py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type));
    py::dict annotations;
    annotations["DEFAULT_PRESET_MAPPING"] =
        dict_type[py::make_tuple(str_type, tuple_type[py::make_tuple(str_type, str_type, str_type)])];
    module.attr("__annotations__") = annotations;
    module.attr("DEFAULT_LM_OUTPUT_KEY") = py::str(kDefaultLmOutputKey);
    module.attr("DEFAULT_PRESET_MAPPING") = presets;
    module.attr("DEFAULT_OUTPUT_TRANSFORMER") = VP_IMPORT("vorl_inference.schema", "OutputTransformerType").attr("JSON");
}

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
inline py::object build_json_lm_invoker(py::handle preset_model_id, py::handle lm_invoker_kwargs,
                                        py::handle output_transformer) {
    py::dict keywords = copied_dict(lm_invoker_kwargs);
    py::object model_id = keywords.attr("pop")("model_id", py::none());
    py::dict config = copied_dict(keywords.attr("pop")("config", py::none()));
    config["output_transformer"] = output_transformer;
    keywords["model_id"] = vp::truthy(model_id) ? model_id : py::reinterpret_borrow<py::object>(preset_model_id);
    keywords["config"] = config;
    return vp::Module::import("vorl_inference.lm_invoker").attr("build_lm_invoker")(**keywords);
}

}  // namespace vorl::router
