// The dictionary view of a pipeline state and value lookup along dotted paths.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/utils/input_map.hpp"

namespace {
namespace py = pybind11;

// Holds one strong reference that is never released, so missing() can hand out new references to
// it at any later time.
PyObject *missing_sentinel = nullptr;  // _MISSING, created once with the module

const py::object &mapping_abc() { return VP_IMPORT("collections.abc", "Mapping"); }

// The dict test comes first, so that dicts and their subclasses skip the costlier check against
// the abstract class.
bool is_mapping(py::handle obj) { return PyDict_Check(obj.ptr()) || vp::isinstance(obj, mapping_abc()); }

// mapping[key] when `key in mapping`, else a null object.
py::object find_key(py::handle mapping, py::handle key) {
    // Only an exact dict takes the direct read: a subclass may override `__contains__` or
    // `__getitem__`, and those are honoured by the generic path below.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = nullptr;
        if (PyDict_GetItemRef(mapping.ptr(), key.ptr(), &value) < 0) {
            throw py::error_already_set();
        }
        // For an absent key the call succeeds and leaves `value` null, which becomes the null
        // object; a stored None comes back as a real object.
        return py::reinterpret_steal<py::object>(value);
    }
    int present = PySequence_Contains(mapping.ptr(), key.ptr());
    if (present < 0) {
        throw py::error_already_set();
    }
    // Testing membership first keeps a defaultdict from creating an entry for an absent key.
    return present ? py::reinterpret_borrow<py::object>(mapping)[key] : py::object();
}

// One step along a path: a key of a mapping, otherwise an attribute; null when absent.
py::object resolve_segment(py::handle current, py::handle segment) {
    // A mapping is never searched for attributes: the segment "items" on a dict without that key
    // is absent, not the dict's method.
    if (is_mapping(current)) {
        return find_key(current, segment);
    }
    PyObject *value = nullptr;
    // Only an AttributeError counts as absence; another exception, say from a property, is raised
    // to the caller.
    if (PyObject_GetOptionalAttr(current.ptr(), segment.ptr(), &value) < 0) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

py::object missing() { return py::reinterpret_borrow<py::object>(missing_sentinel); }

// Tests the pointer, not Python truth, so a found None, 0 or empty string is returned as it is.
py::object or_missing(py::object value) { return value ? value : missing(); }

// The length test must come first, since an empty path has no first or last character to read.
// "a..b", ".a" and "a." are malformed; "a" and "a.b" are not.
bool is_malformed(py::handle path) {
    Py_ssize_t length = PyUnicode_GetLength(path.ptr());
    return length == 0 || PyUnicode_Find(path.ptr(), VP_STR("..").ptr(), 0, length, 1) >= 0 ||
           PyUnicode_ReadChar(path.ptr(), 0) == '.' || PyUnicode_ReadChar(path.ptr(), length - 1) == '.';
}

}  // namespace

namespace vorl::input_map {

py::object shallow_dump(py::handle state) {
    bool model = !PyDict_CheckExact(state.ptr()) && !state.is_none() &&
                 vp::isinstance(state, VP_IMPORT("pydantic", "BaseModel"));
    if (!model) {
        return py::reinterpret_borrow<py::object>(state);
    }
    py::object fields = state.attr(VP_STR("__dict__"));
    if (PyDict_Check(fields.ptr())) {
        // The copy keeps changes to the view's keys off the model, but the values are shared: a
        // nested model stays a model and is not dumped.
        return vp::steal_checked(PyDict_Copy(fields.ptr()));
    }
    return vp::call(reinterpret_cast<PyObject *>(&PyDict_Type), fields.attr("items")());
}

py::object context_dump(py::handle context) { return vp::truthy(context) ? shallow_dump(context) : py::dict(); }

py::object find_dotted_path(py::handle obj, py::handle path) {
    if (!PyUnicode_Check(path.ptr())) {
        vp::raise(vorl::errors::type_error(),
                  "Path must be a string. Pass the path as a string and retry.");
    }
    // A key equal to the whole path wins over the walk: in {"a.b": 1, "a": {"b": 2}}, "a.b" gives
    // 1. As this precedes the malformed check, an existing key such as "a." is found rather than
    // refused.
    if (is_mapping(obj)) {
        if (py::object whole = find_key(obj, path)) {
            return whole;
        }
    }
    if (is_malformed(path)) {
        vp::raise(vorl::errors::value_error(),
                  "Invalid dotted path: " + vp::safe_repr(path) + ". Use a path of names separated by dots and retry.");
    }
    py::object current = py::reinterpret_borrow<py::object>(obj);
    py::list segments = py::reinterpret_steal<py::list>(PyUnicode_Split(path.ptr(), VP_STR(".").ptr(), -1));
    for (py::handle segment : segments) {
        // For {"a": {"b": 2}} and "a.b", `current` goes from the outer dict to {"b": 2}, then to
        // 2.
        current = resolve_segment(current, segment);
        // Stops at the first absent segment, because the next step would inspect a null object.
        if (!current) {
            break;
        }
    }
    return current;
}

}  // namespace vorl::input_map

VP_MODULE("vorl_pipeline.utils.input_map", false) {
    module.doc() = "Dictionary view of pipeline states and dotted-path lookups in states.";
    py::object any = VP_IMPORT("typing", "Any");
    py::object pipeline_state = vp::Module::import("vorl_pipeline.alias").attr("PipelineState");
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object str_dict = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type))
        [py::make_tuple(str_type, any)];
    module.attr("Mapping") = mapping_abc();
    module.attr("Any") = any;
    module.attr("BaseModel") = VP_IMPORT("pydantic", "BaseModel");
    module.attr("PipelineState") = pipeline_state;
    module.attr("PipelineTypeError") = vorl::errors::type_error();
    module.attr("PipelineValueError") = vorl::errors::value_error();

    // Kept if the module body runs again, so that identity comparisons with a `_MISSING` taken
    // earlier still hold.
    if (!missing_sentinel) {
        missing_sentinel = vp::call(reinterpret_cast<PyObject *>(&PyBaseObject_Type)).release().ptr();
    }
    module.attr("_MISSING") = py::handle(missing_sentinel);
    module.attr("DOT_NOTATION") = py::str(".");

    vp::def(module, "shallow_dump",
            vp::Signature("state").annotate("state", pipeline_state).returns(str_dict),
            vorl::input_map::shallow_dump,
            {.doc = "The dictionary view of a state: a model's fields as a new dictionary, any other state "
                    "unchanged."});
    vp::def(module, "resolve_dotted_path",
            vp::Signature("obj, path").annotate("obj", any).annotate("path", str_type).returns(any),
            [](py::handle obj, py::handle path) { return or_missing(vorl::input_map::find_dotted_path(obj, path)); },
            {.doc = "The value at a dotted path inside mappings and objects, or _MISSING when there is none."});
    // The segment is neither split nor checked here: "a.b" is looked up as one key or attribute
    // name.
    vp::def(module, "_resolve_segment",
            vp::Signature("current, segment").annotate("current", any).annotate("segment", str_type).returns(any),
            [](py::handle current, py::handle segment) { return or_missing(resolve_segment(current, segment)); },
            {.doc = "One step along a dotted path: a key of a mapping, otherwise an attribute; _MISSING when absent."});
}
