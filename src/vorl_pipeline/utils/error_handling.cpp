// The record describing one step failure, its builder, and the coded error of failed state validation.
#include "native/bridge.hpp"

#include <string>

namespace {
namespace py = pybind11;

// Clears a pending ordinary error; control flow (exit signals, cancellations, interrupts) goes on.
void clear_ordinary_error() { vp::catch_exception(py::error_already_set()); }

// format(value, ""); an ordinary failure gives the printable representation (or a placeholder) instead.
std::string text_of(py::handle value) {
    // Formatting with an empty spec is what an f-string does for a bare value, so a class's own
    // __format__ decides the text.
    PyObject *text = PyObject_Format(value.ptr(), VP_STR("").ptr());
    if (!text) {
        // The error has to be cleared before safe_repr runs more Python code on the value.
        clear_ordinary_error();
        return vp::safe_repr(value);
    }
    // `data` below points into this string, so it must stay owned until the bytes are copied into
    // the result.
    py::object owned = py::reinterpret_steal<py::object>(text);
    Py_ssize_t size = 0;
    // UTF-8 encoding fails on a lone surrogate; the printable representation escapes it and can be
    // encoded.
    const char *data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) {
        clear_ordinary_error();
        return vp::safe_repr(value);
    }
    return std::string(data, static_cast<size_t>(size));
}

// bool(value); false when __bool__ fails with an ordinary error.
bool safely_true(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) {
        clear_ordinary_error();
        return false;
    }
    return result == 1;
}

// An attribute of a record being reported, or None when it cannot be read.
py::object field_of(py::handle record, py::handle name) {
    PyObject *value = nullptr;
    // An absent attribute and a failed read both leave `value` null, so both end as None; only the
    // failed read has an error to clear.
    if (PyObject_GetOptionalAttr(record.ptr(), name.ptr(), &value) < 0) {
        clear_ordinary_error();
    }
    return value ? py::reinterpret_steal<py::object>(value) : py::object(py::none());
}

// Reads each part through field_of and text_of, so a broken field does not hide the failure being
// reported. Type "Branch", name "split", operation "execution" and context "Count: 3" give "Error
// in Branch 'split' during execution. Count: 3. Check the step inputs and configuration, then
// retry."
py::object error_context_text(py::handle self) {
    std::string text = "Error in " + text_of(field_of(self, VP_STR("step_type"))) + " '" +
                       text_of(field_of(self, VP_STR("step_name"))) + "'";
    py::object operation = field_of(self, VP_STR("operation"));
    // An empty or None operation drops the whole " during" phrase.
    if (safely_true(operation)) {
        text += " during " + text_of(operation);
    }
    py::object additional = field_of(self, VP_STR("additional_context"));
    if (safely_true(additional)) {
        text += ". " + text_of(additional);
    }
    // The closing sentence brings its own leading full stop, so the context before it should not
    // end with one.
    text += ". Check the step inputs and configuration, then retry.";
    return py::str(text);
}

// "branches_count" -> "Branches Count", with the host's title-casing.
py::object readable_key(py::handle key) {
    // title() also lowers the letters inside a word: "maxURL" becomes "Maxurl".
    return py::str(key).attr("replace")(VP_STR("_"), VP_STR(" ")).attr("title")();
}

// `error_context` is the class bound at registration; Python callers pass the remaining arguments.
// Keywords are listed in the order they were given: branches_count=3, reason=None, mode="fast"
// gives "Branches Count: 3. Mode: fast".
py::object create_error_context(py::handle error_context, py::handle exception, py::handle step_name,
                                py::handle step_type, py::handle state, py::handle operation, py::dict kwargs) {
    std::string additional;
    bool any_part = false;
    for (auto [key, value] : kwargs) {
        // Only None is left out. Zero, False and an empty string are listed, as in "Branches
        // Count: 0".
        if (value.is_none()) {
            continue;
        }
        if (any_part) {
            additional += ". ";
        }
        additional += text_of(readable_key(key)) + ": " + text_of(value);
        any_part = true;
    }
    py::dict fields;
    fields["exception"] = exception;
    fields["step_name"] = step_name;
    fields["step_type"] = step_type;
    fields["state"] = state;
    fields["operation"] = operation;
    fields["additional_context"] = any_part ? py::object(py::str(additional)) : py::object(py::none());
    // The call runs pydantic's validation, so a step name, step type or operation that is not a
    // string raises here. The operation is passed each time, which leaves the class default
    // "execution" to direct constructions.
    return error_context(**fields);
}

py::object build_error_context(vp::Module module, py::handle pipeline_state) {
    py::handle skip = VP_IMPORT("pydantic", "SkipValidation");
    // The type stays visible in the annotation while pydantic checks nothing, so even a state that
    // failed its validation can be recorded.
    auto kept = [skip](py::handle type) { return skip[type]; };
    py::object text = VP_IMPORT("pydantic", "StrictStr");  // a string, never a value turned into one
    py::dict config;
    // Pydantic has no schema for exception classes. Without this setting, creating the class would
    // fail on the `exception` field; with it, the field gets an instance check.
    config["arbitrary_types_allowed"] = true;

    // An annotation followed by an attribute of the same name is a field with a default.
    // `exception`, `step_name` and `step_type` have no default and are required.
    vp::ClassBuilder context(module, "ErrorContext", py::make_tuple(VP_IMPORT("pydantic", "BaseModel")));
    context.doc("What a step failure is described by: the exception, the step's name and type, the state at the "
                "time (kept as given), the operation and further context. Its text is the failure message.")
        .attr("model_config", config)
        .annotate("exception", py::reinterpret_borrow<py::object>(PyExc_BaseException))
        .annotate("step_name", text)
        .annotate("step_type", text)
        .annotate("state", kept(vp::type_union({pipeline_state, py::none()})))
        .attr("state", py::none())
        .annotate("operation", text)
        .attr("operation", py::str("execution"))
        .annotate("additional_context", vp::type_union({text, py::none()}))
        .attr("additional_context", py::none())
        .def("__str__", "self", error_context_text);
    return context.build();
}

}  // namespace

VP_MODULE("vorl_pipeline.utils.error_handling", false) {
    module.doc() = "Error contexts of step failures and the state validation error.";
    module.attr("BaseModel") = VP_IMPORT("pydantic", "BaseModel");
    py::object pipeline_state = vp::Module::import("vorl_pipeline.alias").attr("PipelineState");
    module.attr("PipelineState") = pipeline_state;
    py::object value_error = vp::Module::import("vorl_pipeline.exceptions").attr("PipelineValueError");
    module.attr("PipelineValueError") = value_error;

    // Built before create_error_context is registered, because that function is bound to this
    // class and names it as its return type.
    py::object error_context = build_error_context(module, pipeline_state);

    // Derives from PipelineValueError, so handlers of that class catch it too; it only sets its
    // own code and default message.
    vp::ClassBuilder validation(module, "ValidationError", py::make_tuple(value_error));
    validation.doc("The pipeline state failed validation.")
        .attr("code", py::str("VORL-PIPE-STATE-VALIDATION"))
        .attr("default_message",
              py::str("Pipeline state validation failed. Check the step inputs and the pipeline state."));
    validation.build();

    py::handle str_type = reinterpret_cast<PyObject *>(&PyUnicode_Type);
    vp::def(module, "create_error_context",
            vp::Signature("exception, step_name, step_type, state, operation, **kwargs")
                .annotate("exception", py::reinterpret_borrow<py::object>(PyExc_Exception))
                .annotate("step_name", py::reinterpret_borrow<py::object>(str_type))
                .annotate("step_type", py::reinterpret_borrow<py::object>(str_type))
                .annotate("state", pipeline_state)
                .annotate("operation", py::reinterpret_borrow<py::object>(str_type))
                .returns(error_context),
            {error_context}, create_error_context,
            {.doc = "An ErrorContext whose additional context lists the further keywords that are not None, "
                    "as 'Readable Key: value' parts joined by '. '."});
}
