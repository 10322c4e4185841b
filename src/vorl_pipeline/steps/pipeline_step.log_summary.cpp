// Part of vorl_pipeline.steps.pipeline_step: the bounded summaries of states and results in debug lines,
// and the texts of values they are made of.
#include "vorl_pipeline/steps/log_summary.hpp"
#include "vorl_pipeline/steps/pipeline_step.parts.hpp"
#include "vorl_pipeline/utils/input_map.hpp"
#include "vorl_pipeline/utils/redaction.hpp"

#include <string>

namespace vorl::steps {
namespace {

// Makes short texts of states, results and single values for debug lines, and holds the text
// helpers the other step parts use. A value is first dumped to a shallow form; a mapping is then
// summarised entry by entry and anything else described by type, size and perhaps a preview.
// Secrets are masked before text is cut, and the finished summary is cut to this many characters.
// Python errors raised on the way become a placeholder text, so that a broken value does not stop
// the step being logged.
constexpr Py_ssize_t kSummaryMaxLength = 512;
constexpr Py_ssize_t kSummaryMaxItems = 20;
constexpr Py_ssize_t kPreviewLength = 48;

// The text of a builtin repr (str, int, float, complex), ignoring subclass overrides.
std::string builtin_repr(PyTypeObject *type, py::handle value) {
    // Calling the builtin type's own slot means a subclass's `__repr__` is not run.
    PyObject *text = type->tp_repr(value.ptr());
    if (!text) {
        absorb_ordinary_error();  // e.g. an int past the digit limit
        return kUnavailable;
    }
    py::object owned = py::reinterpret_steal<py::object>(text);
    return utf8(owned);
}

py::str head(py::handle text, Py_ssize_t length) {
    // The end is clamped to the text's length, so a shorter text comes back whole. Lengths count
    // characters, not bytes.
    return py::reinterpret_steal<py::str>(PyUnicode_Substring(text.ptr(), 0, length));
}

bool is_mapping(py::handle value) {
    if (PyDict_Check(value.ptr())) {
        return true;
    }
    try {
        // This check can run Python code of the value, which may raise; such a value counts as no
        // mapping.
        return vp::isinstance(value, VP_IMPORT("collections.abc", "Mapping"));
    } catch (py::error_already_set &e) {
        vp::catch_exception(e);
        return false;
    }
}

std::string length_text(py::handle value) {
    Py_ssize_t size = PyObject_Size(value.ptr());
    // A `__len__` that raises gives -1 with an error set, which must be cleared before more Python
    // calls are made.
    if (size < 0) {
        absorb_ordinary_error();
        return kUnavailable;
    }
    return std::to_string(size);
}

// ---------------------------------------------------------------- log summaries

std::string describe_value(py::handle value) {
    PyObject *v = value.ptr();
    if (PyUnicode_Check(v)) {
        // This is the length of the original text, so it can differ from the length of the
        // redacted preview.
        Py_ssize_t length = PyUnicode_GET_LENGTH(v);
        // Redacted whole before the cut, so a secret the cut splits is still recognised; the preview is
        // shown quoted, its control characters escaped by the quoting.
        py::object redacted = vorl::redaction::redact_secrets_for_repr(value);
        py::str preview = head(redacted, kPreviewLength);
        // The redacted length decides about the dots: 60 characters redacted to 40 are shown
        // whole, while 100 left after redaction become 48 plus "...".
        if (PyUnicode_GET_LENGTH(redacted.ptr()) > kPreviewLength) {
            preview = py::reinterpret_steal<py::str>(PyUnicode_Concat(preview.ptr(), VP_STR("...").ptr()));
        }
        return type_name(value) + "(len=" + std::to_string(length) + ", preview=" + quoted(preview) + ")";
    }
    // Must come before the int check, since bool is a subclass of int and would otherwise be
    // described there.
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
    // Containers show their length only, never their contents. The mapping test stands last
    // because it may run Python code.
    if (PyBytes_Check(v) || PyByteArray_Check(v) || PyMemoryView_Check(v) || PyList_Check(v) || PyTuple_Check(v) ||
        PyAnySet_Check(v) || is_mapping(value)) {
        return type_name(value) + "(len=" + length_text(value) + ")";
    }
    // Other objects show just their type name, so their own `__repr__` is not called.
    return type_name(value);
}

// A value kept under a key named like a secret: described as describe_value does, the value masked.
std::string describe_masked(py::handle value) {
    PyObject *v = value.ptr();
    if (PyUnicode_Check(v)) {
        return type_name(value) + "(len=" + std::to_string(PyUnicode_GET_LENGTH(v)) + ", preview='***')";
    }
    // A bool passes the int check too, so True under a secret key reads bool(value=***).
    if (PyLong_Check(v) || PyFloat_Check(v) || PyComplex_Check(v)) {
        return type_name(value) + "(value=***)";
    }
    // For what is left, `describe_value` gives only a length or a type name, so there is no
    // content to mask.
    return describe_value(value);
}

// One entry of a mapping's summary; the value described by `describe`, or by describe_value when null.
// A value under a secret-named key is masked whatever describes the others.
std::string mapping_entry(py::handle key, py::handle value, py::handle describe) {
    const bool text_key = PyUnicode_Check(key.ptr());
    // A key that is not text is shown by its type alone: the key 7 appears as int.
    std::string key_text = text_key ? utf8(head(key, kPreviewLength)) : type_name(key);
    // The whole key is tested, not the cut one, so a telling word after character 48 still masks
    // the value.
    if (text_key && vorl::redaction::is_secret_name(utf8(key))) {
        return key_text + "=" + describe_masked(value);
    }
    return key_text + "=" + (describe ? utf8(text_of(describe(value))) : describe_value(value));
}

std::string summarize_mapping(py::handle mapping, py::handle describe) {
    std::string out = "{";
    Py_ssize_t shown = 0;
    auto add = [&](py::handle key, py::handle value) {
        // Answers false only when a further entry turns up after 20 are shown, so a mapping of
        // exactly 20 gets no "more keys" tail.
        if (shown == kSummaryMaxItems) {
            return false;
        }
        out += shown ? ", " : "";
        out += mapping_entry(key, value, describe);
        ++shown;
        return true;
    };
    bool complete = true;
    // Only an exact dict is walked directly; a dict subclass may override `items`, so it takes the
    // general path.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
            // `PyDict_Next` lends its references, and describing a value can run Python code that
            // drops the entry, so both are held here.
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
            // With 25 keys, 20 are shown and the tail reads ...(+5 keys).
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
    // Room is left for the dots: a text of 600 characters becomes 509 plus 3, exactly the limit of
    // 512.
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
        // Both branches call the step's Python methods, so subclass overrides take part, unlike in
        // `summarize_log_value`.
        py::object summary = is_mapping(dumped) ? self.attr(VP_STR("_summarize_log_mapping"))(dumped)
                                                : self.attr(VP_STR("_describe_log_value"))(dumped);
        // An override may return something other than text, hence `text_of` before the cut.
        return bounded(text_of(summary));
    });
}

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
        // `types` keeps the original key objects, even where the joined text uses their text
        // forms.
        types[pair[0]] = py::str(type_name(pair[1]));
        all_text = all_text && PyUnicode_Check(pair[0].ptr());
        keys.append(all_text ? py::object(pair[0]) : py::object(text_of(pair[0])));
    }
    // Sorting text with other keys could raise TypeError, so the list is made again with only the
    // non-text keys converted. For {"b": 1, 2: "x"} the result is "2,b", with types {"b": "int",
    // 2: "str"}.
    if (!all_text) {
        keys = py::list();
        for (auto entry : types) {
            py::handle key = entry.first;
            keys.append(PyUnicode_Check(key.ptr()) ? py::reinterpret_borrow<py::object>(key) : py::object(text_of(key)));
        }
    }
    keys.attr("sort")();
    // An empty mapping gives an empty text here, not the placeholder.
    return py::make_tuple(py::str(",").attr("join")(keys), types);
}

}  // namespace

// Needs a Python error to be set: constructing the exception object takes that error over and
// clears it.
void absorb_ordinary_error() { vp::catch_exception(py::error_already_set()); }

std::string utf8(py::handle text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    // Encoding fails for a text with a lone surrogate, which has no UTF-8 form.
    if (!data) {
        absorb_ordinary_error();
        return kUnavailable;
    }
    // The buffer belongs to the Python text, so it is copied; passing the size keeps embedded null
    // characters.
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

// Single-quoted literal of a text (double quotes when it holds a single quote and no double quote).
std::string quoted(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        return vp::safe_repr(text, kUnavailable);
    }
    return builtin_repr(&PyUnicode_Type, text);
}

bool is_present(py::handle value) {
    if (value.is_none()) {
        return false;
    }
    int answer = PyObject_IsTrue(value.ptr());
    // A value whose truth test raises counts as present, since it is at least not None.
    if (answer < 0) {
        absorb_ordinary_error();
        return true;
    }
    return answer == 1;
}

py::str text_of(py::handle value) {
    // An exact str is returned as it is. A subclass may override `__str__`, so it goes through the
    // guarded conversion.
    if (PyUnicode_CheckExact(value.ptr())) {
        return py::reinterpret_borrow<py::str>(value);
    }
    return py::str(vp::safe_str(value, kUnavailable));
}

// For callers without a step object: it uses the built-in descriptions directly, so no step's
// override applies.
py::str summarize_log_value(py::handle value) {
    return never_failing([&] {
        py::object dumped = vorl::input_map::shallow_dump(value);
        return bounded(py::str(is_mapping(dumped) ? summarize_mapping(dumped, py::handle()) : describe_value(dumped)));
    });
}

void add_log_summary_members(vp::Module module, vp::ClassBuilder &step) {
    module.attr("STEP_LOG_SUMMARY_MAX_LENGTH") = py::int_(kSummaryMaxLength);
    module.attr("STEP_LOG_SUMMARY_MAX_ITEMS") = py::int_(kSummaryMaxItems);
    module.attr("STEP_LOG_VALUE_PREVIEW_LENGTH") = py::int_(kPreviewLength);
    step.def("_summarize_log_value", "self, value", summarize_value,
             {.doc = "Bounded summary of a state or result for debug lines."})
        .def("_summarize_log_mapping", "self, value",
             [](py::handle self, py::handle value) {
                 return never_failing([&] {
                     // Only the number of entries is limited here; the cut to 512 characters
                     // happens in `summarize_value`.
                     return py::str(summarize_mapping(value, self.attr(VP_STR("_describe_log_value"))));
                 });
             },
             {.doc = "Summary of a mapping: at most 20 entries, each value described."})
        .def("_describe_log_value", "self, value",
             [](py::handle, py::handle value) { return never_failing([&] { return py::str(describe_value(value)); }); },
             {.doc = "Type, size and a short preview of one value."})
        .def("_get_state_keys", "self, state",
             [](py::handle, py::handle state) -> py::object {
                 try {
                     return state_keys(state);
                 } catch (py::error_already_set &e) {
                     vp::catch_exception(e);
                     // Keeps the shape of a normal answer, so a caller can unpack two values after
                     // a failure too.
                     return py::make_tuple(py::str(kUnavailable), py::dict());
                 }
             },
             {.doc = "The state's keys, sorted and joined by ',', and the type name of each value."});
}

}  // namespace vorl::steps
