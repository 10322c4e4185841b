// What the two language-model adapters (LMRouterAdapter and the deprecated LMBasedAdapter) run alike, declared
// in adapter_support.hpp: the request built from a router input, the reading of the route from the model's
// answer, one routing attempt that says why it found no route, their hooks and the preset's constants.
#include "vorl_pipeline/router/backend/native/adapter_support.hpp"

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"
#include "vorl_pipeline/utils/redaction.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace vorl::router {

namespace {

// The LM adapters' own hook bodies that a routing attempt runs in its own frame.
vp::NativeBodies<LmProcessing> &lm_processings() {
    // A function-local static is created on first use, so registration from another source file's
    // module start cannot come before the table exists.
    static vp::NativeBodies<LmProcessing> registered;
    return registered;
}
vp::NativeBodies<RouteReading> &route_readings() {
    static vp::NativeBodies<RouteReading> registered;
    return registered;
}

}  // namespace

// Yields one of three shapes. A string gives text alone; bytes or a single attachment give a
// one-item extra_contents, with an empty text if the flag asks for it; other iterables are split
// by item type. For example ("a", attachment, "b") gives text "a\nb" and extra_contents
// [attachment], so the order between text and attachments is not kept.
py::dict lm_request_keywords(py::handle source, bool text_beside_attachments) {
    py::dict request;
    // Strings must be handled before the iteration below: a str is itself iterable, and "ab" would
    // turn into "a\nb".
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
    // The test is iterability, not tuple type, so a list or a generator is accepted too; a
    // generator is used up by this call.
    py::object items = py::reinterpret_steal<py::object>(PyObject_GetIter(source.ptr()));
    if (!items) {
        // Only a TypeError is taken to mean that the source cannot be iterated. Another exception,
        // raised by the source's own __iter__, goes to the caller unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
            throw py::error_already_set();
        }
        // The pending Python error is cleared before a new one is raised. The refusal must not
        // return, because items is null here and the loop below would use it.
        PyErr_Clear();
        vorl::arguments::refuse(vorl::errors::type_error(), "source",
                                "a str, bytes, an Attachment, a URLAttachment or a tuple of str and attachments",
                                source);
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
    // With no strings the join gives an empty text, so an empty tuple produces text "" and
    // extra_contents None.
    request["text"] = py::str("\n").attr("join")(texts);
    request["extra_contents"] = py::len(attachments) ? py::object(attachments) : py::object(py::none());
    return request;
}

// The call is already built when it arrives here, so errors from building it are not covered. A
// failure while it runs is logged and turned into the invoke_error marker, which
// select_route_or_reason looks for.
vp::Coro guarded_lm_request(py::handle adapter, py::object call) {
    return guarded_model_call(std::move(call), adapter.attr(VP_STR("_logger")),
                              "An error occurred while processing the language model request: ", invoke_error());
}

// Accepts a dict, or an LMOutput whose structured_output holds the answer. Unusable shapes are
// logged and give None rather than raising, so a bad answer ends the attempt as one without a
// route.
py::object route_from_output(py::handle self, py::handle output, const OutputWording &wording) {
    // A lambda, so that the logger is looked up only when there is something to warn about.
    const auto logger = [&]() -> py::object { return self.attr(VP_STR("_logger")); };
    py::object key = self.attr(VP_STR("lm_output_key"));
    const std::string_view source = wording.source;
    py::object route;
    if (PyDict_Check(output.ptr())) {
        route = value_under(output, key);
    } else if (vp::isinstance(output, VP_IMPORT("vorl_inference.schema", "LMOutput"))) {
        py::object structured = output.attr(VP_STR("structured_output"));
        const bool is_dict = PyDict_Check(structured.ptr());
        // With reads_models even an empty dict is read here; without it an empty dict counts as
        // false and is reported as missing structured_output.
        if (wording.reads_models && is_dict) {
            route = value_under(structured, key);
        } else if (wording.reads_models && vp::isinstance(structured, VP_IMPORT("pydantic", "BaseModel"))) {
            route = value_under(structured.attr("model_dump")(), key);
        } else if (!vp::truthy(structured)) {
            logger().attr("warning")(std::string(source) + " returned output without structured_output.");
            return py::none();
        } else {
            // A structured output that is no dict is taken as the route itself: "news" becomes the
            // route "news", while a list goes on to the non-string warning below.
            route = is_dict ? value_under(structured, key) : structured;
        }
    } else {
        logger().attr("warning")(std::string(source) + " returned an output that is not a dictionary or LMOutput: " +
                                 vorl::redaction::redact_secrets(vp::safe_repr(output)) + ".");
        return py::none();
    }
    // None passes this check without a warning and is returned as the route; the caller turns it
    // into no_answer.
    if (!route.is_none() && !PyUnicode_Check(route.ptr())) {
        logger().attr("warning")(std::string(source) + " returned a non-string route: " +
                                 vorl::redaction::redact_secrets(vp::safe_repr(route)) + ".");
        return py::none();
    }
    return route;
}

// One attempt in three steps: get the answer, read the route from it, test it against the filter.
// Each step can end the attempt with a FallbackReason in place of a route name.
vp::Coro select_route_or_reason(py::object self, py::object source, py::object route_filter, py::dict kwargs) {
    vp::Local output;
    // A registered native body is awaited directly; otherwise the method is called through Python,
    // which is how an override in a subclass takes part.
    if (const auto *own = lm_processings().find(self)) {
        vp::Coro processing = own->body(self, source, kwargs);
        output = co_await std::move(processing);
    } else {
        py::object processing = vp::call_with_keywords(self.attr(VP_STR("_process_lm_input")), kwargs, source);
        output = co_await processing;
    }
    // Compared by identity, so an override of _process_lm_input has to return this very enum
    // member; a look-alike value would go on to be read as an answer.
    if (output.is(invoke_error())) {
        co_return output;
    }
    // Stops here so that the reading step does not get None, which route_from_output would log as
    // an output of the wrong type.
    if (output.is_none()) {
        co_return no_answer();
    }
    const auto *reading = route_readings().find(self);
    py::object route =
        reading ? reading->body(self, output) : vp::call_method(self, VP_STR("_extract_route_from_output"), output);
    if (route_passes(self, route, route_filter)) {
        co_return route;
    }
    // Tells the two failures apart: no name at all is no_answer, while a name that did not pass,
    // such as "b" with a filter of only "a", is unknown_route.
    co_return route.is_none() ? no_answer() : unknown_route();
}

// The names given here are the Python method names these bodies stand for, so renaming a method
// means renaming it here too.
void register_lm_adapter_hooks(py::handle cls, LmProcessing processing, RouteReading reading) {
    lm_selections().add(cls, VP_STR("_select"), select_route_or_reason);
    lm_processings().add(cls, VP_STR("_process_lm_input"), processing);
    route_readings().add(cls, VP_STR("_extract_route_from_output"), reading);
}

// _select is looked up on self, so an override of it also decides what route returns. Any
// FallbackReason becomes None; callers that need the reason await _select instead.
vp::Coro route_or_none(py::object self, py::object source, py::object route_filter, py::dict kwargs) {
    py::object selecting = vp::call_with_keywords(self.attr(VP_STR("_select")), kwargs, source, route_filter);
    py::object selected = co_await selecting;
    co_return vp::isinstance(selected, fallback_reason()) ? py::object(py::none()) : selected;
}

void publish_lm_adapter_constants(vp::Module module) {
    vp::Module image = vp::Module::import("vorl_pipeline.router.preset.lm_based.image_domain_specific");
    py::dict presets;
    py::object model_id = image.attr("DEFAULT_MODEL_ID");
    py::object system_prompt = image.attr("IMAGE_ROUTER_SYSTEM_PROMPT");
    py::object user_prompt = image.attr("IMAGE_ROUTER_USER_PROMPT");
    presets["image"] = py::make_tuple(model_id, system_prompt, user_prompt);
    // The built-in types are borrowed references, then subscripted to form dict[str, tuple[str,
    // str, str]] as the mapping's annotation.
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object tuple_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyTuple_Type));
    py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type));
    py::dict annotations;
    py::object preset_type = tuple_type[py::make_tuple(str_type, str_type, str_type)];
    annotations["DEFAULT_PRESET_MAPPING"] = dict_type[py::make_tuple(str_type, preset_type)];
    // Replaces the module's whole annotations dict, so annotations set earlier would be lost.
    module.attr("__annotations__") = annotations;
    module.attr("DEFAULT_LM_OUTPUT_KEY") = py::str(kDefaultLmOutputKey);
    module.attr("DEFAULT_PRESET_MAPPING") = presets;
    module.attr("DEFAULT_OUTPUT_TRANSFORMER") =
        VP_IMPORT("vorl_inference.schema", "OutputTransformerType").attr("JSON");
}

py::object build_json_lm_invoker(py::handle preset_model_id, py::handle lm_invoker_kwargs,
                                 py::handle output_transformer) {
    // Works on a copy because the pops below would otherwise remove model_id and config from the
    // caller's dict.
    py::dict keywords = copied_dict(lm_invoker_kwargs);
    py::object model_id = vp::call_method(keywords, VP_STR("pop"), VP_STR("model_id"), py::none());
    // The nested config gets its own copy, as it is written to next. A missing or None config is
    // treated as an empty one.
    py::dict config = copied_dict(vp::call_method(keywords, VP_STR("pop"), VP_STR("config"), py::none()));
    // Written after the copy, so it replaces an output_transformer the caller put in config; route
    // reading depends on JSON output.
    config["output_transformer"] = output_transformer;
    // None or another false model_id falls back to the preset's model.
    keywords["model_id"] = vp::truthy(model_id) ? model_id : py::reinterpret_borrow<py::object>(preset_model_id);
    keywords["config"] = config;
    return vp::call_with_keywords(vp::Module::import("vorl_inference.lm_invoker").attr("build_lm_invoker"), keywords);
}

}  // namespace vorl::router
