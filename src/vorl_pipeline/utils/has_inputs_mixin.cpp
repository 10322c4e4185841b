// Input maps of steps: validated and normalised when a step is built, resolved from the state and the
// runtime context when it runs.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"
#include "vorl_pipeline/utils/has_inputs_mixin.hpp"
#include "vorl_pipeline/utils/input_map.hpp"

namespace {
namespace py = pybind11;

const py::object &val_type() { return VP_IMPORT("vorl_pipeline.types", "Val"); }
const py::object &group_type() { return VP_IMPORT("vorl_pipeline.types", "Group"); }
// Marks a key that was found nowhere. It is compared by identity, which keeps it distinct from a
// stored None.
const py::object &missing() { return VP_IMPORT("vorl_pipeline.utils.input_map", "_MISSING"); }

// Instance test against a plain class (Val, Group), without the __class__
// fallback of isinstance that would cost an attribute lookup per failed test.
bool is_instance_of(py::handle obj, py::handle cls) {
    // `cls` must be a real type object, as the cast does not check it. Instances of subclasses
    // pass as well.
    return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(cls.ptr()));
}

// Strings are ruled out by a cheap flag test before the class is fetched, here and in is_group.
bool is_val(py::handle obj) { return !PyUnicode_Check(obj.ptr()) && is_instance_of(obj, val_type()); }
bool is_group(py::handle obj) { return !PyUnicode_Check(obj.ptr()) && is_instance_of(obj, group_type()); }
bool is_spec(py::handle obj) { return PyUnicode_Check(obj.ptr()) || is_val(obj) || is_group(obj); }
// Expects a string object. The search gives -1 when there is no dot and -2 on an error, and both
// count as not dotted.
bool is_dotted(py::handle key) {
    return PyUnicode_FindChar(key.ptr(), '.', 0, PyUnicode_GetLength(key.ptr()), 1) >= 0;
}

[[noreturn]] void type_error(const std::string &message) { vp::raise(vorl::errors::type_error(), message); }
[[noreturn]] void value_error(const std::string &message) { vp::raise(vorl::errors::value_error(), message); }

// The sentence of a refusal that says what was given.
std::string given(py::handle value) { return " It is " + vorl::arguments::describe(value) + "."; }

// Shared by prepare_inputs_from_dicts and checked_inputs, so both refuse such a value with the
// same message. It names the argument, not the lookup key.
[[noreturn]] void refuse_unresolvable(py::handle arg) {
    value_error("input_map value for key " + vp::safe_repr(arg) +
                " must resolve to str or Val. Use a string or a Val and retry.");
}

// ---------------------------------------------------------------- construction

py::object unwrap_input_spec(py::handle spec) {
    // Takes off one level only. A Group around a Val gives the Val, so callers test for Val after
    // unwrapping; a Group directly inside a Group would remain one and be refused at resolution.
    return is_group(spec) ? py::object(spec.attr(VP_STR("value"))) : py::reinterpret_borrow<py::object>(spec);
}

// Refuses what can never resolve: a non-string argument name, or a lookup key that is a malformed path.
void check_entry(py::handle arg, py::handle spec) {
    if (!PyUnicode_Check(arg.ptr())) {
        type_error("input_map argument names must be strings, got " + vp::safe_repr(arg) +
                   ". Use string argument names and retry.");
    }
    // A grouped key is checked by the string inside the Group, so a malformed path is refused in
    // both forms.
    py::object key = unwrap_input_spec(spec);
    // A Val and a plain key need no path check. An empty string has no dot and passes here too.
    if (!PyUnicode_Check(key.ptr()) || !is_dotted(key)) {
        return;
    }
    Py_ssize_t length = PyUnicode_GetLength(key.ptr());
    // The key contains a dot, so its length is at least 1 and reading the first and last
    // characters stays in range. ".a", "a." and "a..b" are refused, while "a.b" passes.
    bool malformed = PyUnicode_ReadChar(key.ptr(), 0) == '.' || PyUnicode_ReadChar(key.ptr(), length - 1) == '.' ||
                     PyUnicode_Find(key.ptr(), VP_STR("..").ptr(), 0, length, 1) >= 0;
    if (malformed) {
        value_error("Invalid dotted path " + vp::safe_repr(key) + " in input_map for argument " + vp::safe_repr(arg) +
                    ". Use a path of names separated by dots and retry.");
    }
}

// Builds a new dict, so later changes to the caller's map do not reach the step. Specs are stored
// as given: a Group is not unwrapped, because collect_missing_from_dicts must still recognise it.
py::dict normalize_dict(py::handle map_dict) {
    py::dict normalized;
    for (auto [arg, spec] : py::reinterpret_borrow<py::dict>(map_dict)) {
        // The value's type is tested before the argument name, so an entry that is wrong in both
        // is refused for its value.
        if (!is_spec(spec)) {
            type_error("input_map dict values must be str, Val, or Group for key " + vp::safe_repr(arg) + "." +
                       given(spec) + " Pass one of these and retry.");
        }
        check_entry(arg, spec);
        normalized[arg] = spec;
    }
    return normalized;
}

// Applies the same test as normalize_dict, with a message that speaks of the list form.
void validate_list_mapping_spec(py::handle spec) {
    if (!is_spec(spec)) {
        type_error("Dict element values in list-form input_map must be str (mapping), Val (fixed value), or Group "
                   "(grouped value)." +
                   given(spec) + " Pass one of these and retry.");
    }
}

// The explicit test is needed because setting a dict item would silently replace the earlier
// mapping. In the list form the same argument can come from two items: ["a", {"a": "b"}] is
// refused.
void add_normalized_mapping(py::handle normalized, py::handle arg, py::handle spec) {
    int present = PyDict_Contains(normalized.ptr(), arg.ptr());
    if (present < 0) {
        throw py::error_already_set();
    }
    if (present) {
        value_error("Duplicate mapping for argument " + vp::safe_repr(arg) +
                    " in input_map list. Map each argument only once and retry.");
    }
    if (PyDict_SetItem(normalized.ptr(), arg.ptr(), spec.ptr()) < 0) {
        throw py::error_already_set();
    }
}

// Adds one list item to `normalized` in place. A string serves as both argument name and lookup
// key, so "query" becomes {"query": "query"}; a dict may bring several entries.
void merge_list_input_item(py::handle normalized, py::handle item) {
    if (PyUnicode_Check(item.ptr())) {
        check_entry(item, item);
        add_normalized_mapping(normalized, item, item);
    } else if (PyDict_Check(item.ptr())) {
        // Entries are added one at a time, so a refusal part way leaves the earlier ones in
        // `normalized`. normalize_list drops its unfinished dict when the error passes through.
        for (auto [arg, spec] : py::reinterpret_borrow<py::dict>(item)) {
            validate_list_mapping_spec(spec);
            check_entry(arg, spec);
            add_normalized_mapping(normalized, arg, spec);
        }
    } else {
        type_error("input_map list items must be a string or a dict of strings, Val or Group values." + given(item) +
                   " Pass items of these types and retry.");
    }
}

// Items are merged in list order: ["query", {"limit": Val(5)}] gives {"query": "query", "limit":
// Val(5)}. An empty list gives an empty dict.
py::dict normalize_list(py::handle map_list) {
    py::dict normalized;
    for (py::handle item : py::reinterpret_borrow<py::list>(map_list)) {
        merge_list_input_item(normalized, item);
    }
    return normalized;
}

// Brings each accepted form to one plain dict from argument name to spec; None becomes an empty
// dict. Subclasses of dict and list are accepted, while a tuple is refused.
py::dict normalize_input_map(py::handle input_map) {
    if (input_map.is_none()) {
        return py::dict();
    }
    if (PyDict_Check(input_map.ptr())) {
        return normalize_dict(input_map);
    }
    if (PyList_Check(input_map.ptr())) {
        return normalize_list(input_map);
    }
    type_error("input_map must be None, a dict, or a list." + given(input_map) + " Pass one of these and retry.");
}

py::str top_level_state_key(py::handle key) {
    Py_ssize_t dot = PyUnicode_FindChar(key.ptr(), '.', 0, PyUnicode_GetLength(key.ptr()), 1);
    // The error code -2 is also below zero, so it must be tested before the branch that takes a
    // negative result for "no dot".
    if (dot == -2) {
        throw py::error_already_set();
    }
    if (dot < 0) {
        return py::reinterpret_borrow<py::str>(key);
    }
    // For "user.address.city" the first dot is at index 4, so the characters 0 to 3 give "user".
    return py::reinterpret_steal<py::str>(PyUnicode_Substring(key.ptr(), 0, dot));
}

// ---------------------------------------------------------------- resolution

py::handle mixin_class;  // HasInputsMixin, set once the class is built

// `self.<name>`, or a null object when it is the mixin's own method, not replaced on the class or the
// instance (the usual case then makes no bound method).
py::object override_of(py::handle self, py::handle name) {
    // A null result tells the caller to run the C++ function directly; otherwise the replacement
    // has to be called, so that a subclass's behaviour is kept.
    if (!vp::overrides(self, mixin_class, name)) {
        return py::object();
    }
    return self.attr(name);
}

bool is_mapping(py::handle obj) { return vp::isinstance(obj, VP_IMPORT("collections.abc", "Mapping")); }

// The value under a plain key: a mapping's item, an object's attribute; null when absent.
py::object plain_lookup(py::handle source, py::handle key) {
    // Exact dicts only: a subclass may define its own lookup and takes the mapping route below. An
    // absent key leaves `value` null, while a stored None is a real object and counts as found.
    if (PyDict_CheckExact(source.ptr())) {
        PyObject *value = nullptr;
        if (PyDict_GetItemRef(source.ptr(), key.ptr(), &value) < 0) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(value);
    }
    // An absent source holds no keys. Without this test the attribute lookup below would find
    // None's own attributes, such as "__doc__".
    if (source.is_none()) {
        return py::object();
    }
    // Membership is asked before the item is read, so a missing key does not trigger __missing__:
    // a defaultdict reports it absent and does not grow.
    if (PyDict_Check(source.ptr()) || is_mapping(source)) {
        int present = PySequence_Contains(source.ptr(), key.ptr());
        if (present < 0) {
            throw py::error_already_set();
        }
        return present ? py::object(py::reinterpret_borrow<py::object>(source)[key]) : py::object();
    }
    PyObject *value = nullptr;
    // A missing attribute is simply absent; any other error raised by a property or __getattr__
    // goes on to the caller.
    if (PyObject_GetOptionalAttr(source.ptr(), key.ptr(), &value) < 0) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

// The value of `key` in the state, else in the context; null when neither holds it.
py::object lookup(py::handle key, py::handle state_dict, py::handle context_dict) {
    // A dotted key takes the path walk in both sources, with the context tried only when the state
    // gives nothing.
    if (is_dotted(key)) {
        py::object value = vorl::input_map::find_dotted_path(state_dict, key);
        return value ? value : vorl::input_map::find_dotted_path(context_dict, key);
    }
    // Tests for a null object, not for truth. With "lang" None in the state and "en" in the
    // context, the result is the state's None.
    if (py::object value = plain_lookup(state_dict, key)) {
        return value;
    }
    return plain_lookup(context_dict, key);
}

// Turns the null of lookup into the marker, because this result is also returned to Python, where
// an override of `_resolve_input_value` can hand on the same marker.
py::object resolve_input_value(py::handle key, py::handle state_dict, py::handle context_dict) {
    py::object value = lookup(key, state_dict, context_dict);
    return value ? value : missing();
}

// `self._unwrap_input_spec(spec)`, direct unless a subclass replaced it.
struct Unwrapper {
    // The override is looked up once, when the Unwrapper is made, and then used for each entry of
    // that walk.
    py::object custom;
    explicit Unwrapper(py::handle self) : custom(override_of(self, VP_STR("_unwrap_input_spec"))) {}
    py::object operator()(py::handle spec) const { return custom ? custom(spec) : unwrap_input_spec(spec); }
};

py::object input_map_of(py::handle self) {
    py::object map = VP_FIELD(self, "input_map");
    // An attribute that is not a dict is converted, which makes a new dict on each call; a dict is
    // returned itself, not copied.
    return PyDict_Check(map.ptr()) ? map : py::object(py::dict(map));
}

// Builds the arguments for a component: a Val gives its literal, a string key is looked up. For
// {"a": "x"} with "x" found nowhere, the result is {"a": None}, or {} when `safe` is set.
py::object prepare_inputs_from_dicts(py::handle self, py::handle state_dict, py::handle context_dict, bool safe) {
    Unwrapper unwrap(self);
    py::object custom_resolve = override_of(self, VP_STR("_resolve_input_value"));
    py::dict inputs;
    for (auto entry : py::reinterpret_borrow<py::dict>(input_map_of(self))) {
        // strong references: overridden callees may change the map while it is walked
        py::object arg = py::reinterpret_borrow<py::object>(entry.first);
        py::object resolved = unwrap(entry.second);
        // Literals skip the `safe` filter below, so a Val holding None is still passed as None.
        if (is_val(resolved)) {
            inputs[arg] = resolved.attr(VP_STR("value"));
            continue;
        }
        // After unwrapping, only a string can serve as a lookup key; this also stops whatever else
        // an override returned.
        if (!PyUnicode_Check(resolved.ptr())) {
            refuse_unresolvable(arg);
        }
        py::object value = custom_resolve ? vp::call(custom_resolve, resolved, state_dict, context_dict)
                                          : resolve_input_value(resolved, state_dict, context_dict);
        // The marker is internal and must not reach a component, so it becomes None before the
        // `safe` test, which then drops it like a stored None.
        if (value.is(missing())) {
            value = py::none();
        }
        if (safe && value.is_none()) {
            continue;
        }
        inputs[arg] = value;
    }
    return inputs;
}

// Returns lookup keys, not argument names: {"q": "query"} reports "query". Two arguments that read
// the same absent key list it twice.
py::object collect_missing_from_dicts(py::handle self, py::handle state_dict, py::handle context_dict,
                                      bool grouped_only) {
    Unwrapper unwrap(self);
    py::object custom_missing = override_of(self, VP_STR("_is_key_missing"));
    py::list missing_keys;
    for (auto entry : py::reinterpret_borrow<py::dict>(input_map_of(self))) {
        // The test is made on the stored spec, since unwrapping removes the Group.
        if (grouped_only && !is_group(entry.second)) {
            continue;
        }
        py::object resolved = unwrap(entry.second);
        // A literal needs no source and cannot be missing.
        if (is_val(resolved)) {
            continue;
        }
        // A replaced `_is_key_missing` decides alone; otherwise a key is absent only when neither
        // source holds it, so a stored None is not reported.
        bool absent = custom_missing ? vp::truthy(vp::call(custom_missing, resolved, state_dict, context_dict))
                                     : !lookup(resolved, state_dict, context_dict);
        if (absent) {
            missing_keys.append(resolved);
        }
    }
    return missing_keys;
}

void raise_if_missing(py::handle missing_keys) {
    // Tests truth instead of a list's size, because a replaced collecting method may return
    // another kind of object.
    if (vp::truthy(missing_keys)) {
        vp::raise(vorl::errors::key_error(),
                  "Missing required keys in state/config: " + std::string(py::str(missing_keys)) +
                      ". Add these keys to the state or config and retry.");
    }
}

// The state and the runtime context as the dictionaries lookups read.
std::pair<py::object, py::object> dump_sources(py::handle state, py::handle runtime) {
    // Both sources are dumped once per call, and all keys of the map are then read from this pair.
    return {vorl::input_map::shallow_dump(state), vorl::input_map::context_dump(runtime.attr(VP_STR("context")))};
}

}  // namespace

namespace vorl::inputs {

// True when the step finds these five methods as the mixin's own, so C++ code may skip the Python
// calls without bypassing a replacement. Needs mixin_class, so it must not be called before the
// module has built the class.
bool uses_mixin_resolution(py::handle step) {
    static vp::OwnMembers own{VP_STR("_validate_mapped_inputs_from_dicts"),
                              VP_STR("_collect_missing_lookup_keys_from_dicts"), VP_STR("_is_key_missing"),
                              VP_STR("_resolve_input_value"), VP_STR("_unwrap_input_spec")};
    return own.inherited(step, mixin_class);
}

// Also requires the mixin's own `_prepare_inputs_from_dicts`. checked_inputs calls the C++ helpers
// directly and consults no override, so this should hold before it replaces the separate check and
// preparation.
bool checks_and_prepares_with_mixin(py::handle step) {
    static vp::OwnMembers own{VP_STR("_prepare_inputs_from_dicts")};
    return uses_mixin_resolution(step) && own.inherited(step, mixin_class);
}

// Checks and resolves in a single walk, so each key is looked up once. Refusals wait until the
// walk ends: missing keys are raised first, then `after_check` runs, then an unresolvable spec is
// refused.
py::dict checked_inputs(py::handle step, py::handle state_dict, py::handle context_dict, AfterCheck after_check) {
    py::dict inputs;
    py::list missing_keys;
    py::object unresolvable;  // the first argument whose spec is neither a key nor a Val
    for (auto entry : py::reinterpret_borrow<py::dict>(input_map_of(step))) {
        py::object arg = py::reinterpret_borrow<py::object>(entry.first);
        py::object resolved = unwrap_input_spec(entry.second);
        if (is_val(resolved)) {
            inputs[arg] = resolved.attr(VP_STR("value"));
            continue;
        }
        if (!PyUnicode_Check(resolved.ptr())) {
            // Only the first such argument is kept; it is the one named in the refusal.
            if (!unresolvable) {
                unresolvable = arg;
            }
            continue;
        }
        py::object value = lookup(resolved, state_dict, context_dict);
        // An absent key is collected here, where prepare_inputs_from_dicts would pass None. The
        // partly filled `inputs` is dropped when the missing keys are raised.
        if (!value) {
            missing_keys.append(resolved);
            continue;
        }
        // The marker may itself be stored as a value; it is turned into None, as in
        // prepare_inputs_from_dicts.
        inputs[arg] = value.is(missing()) ? py::none() : value;
    }
    raise_if_missing(missing_keys);
    // The callback is optional and runs only once all lookup keys are known to be present. An
    // error it throws comes before the refusal of an unresolvable spec.
    if (after_check) {
        after_check(step, state_dict, context_dict);
    }
    if (unresolvable) {
        refuse_unresolvable(unresolvable);
    }
    return inputs;
}

}  // namespace vorl::inputs

namespace {

// Packs one named argument for vp::call_with_keywords.
py::object keyword(const char *name, py::handle value) {
    py::dict kwargs;
    kwargs[name] = value;
    return kwargs;
}

// Methods taking a state and a runtime dump both, then hand over to their `_from_dicts` partner.
// Calls go through `self` or override_of, so a subclass can replace a single stage and the others
// still use it.
void build_class(vp::Module module) {
    vp::ClassBuilder mixin(module, "HasInputsMixin");
    mixin.doc("Input-map handling of steps: each argument of the step's component or callable comes from a lookup "
              "key (dotted paths allowed; the state first, then the runtime context), a Val literal or a Group.")
        .annotate("input_map",
                  vp::TypeNames{{"Val", val_type()}, {"Group", group_type()}}("dict[str, str | Val | Group]"))
        .def("__init__", "self, input_map=None",
             [](py::handle self, py::handle input_map) {
                 // Called on `self`, so a subclass's own normalisation applies. A refused map
                 // raises before `input_map` is set.
                 py::object normalized = self.attr(VP_STR("_normalize_input_map"))(input_map);
                 self.attr(VP_STR("input_map")) = normalized;
             })
        .def_property(
            "input_state_keys",
            [](py::handle self) -> py::object {
                py::object map = input_map_of(self);
                // An empty map gives None, which stands for no declaration; a map of literals
                // alone gives an empty set, meaning that no key is read.
                if (!vp::truthy(map)) {
                    return py::none();
                }
                Unwrapper unwrap(self);
                py::set keys;
                for (auto [arg, spec] : py::reinterpret_borrow<py::dict>(map)) {
                    py::object resolved = unwrap(spec);
                    // For {"a": "user.name", "b": "user.id", "c": Val(1)} the result is {"user"}.
                    // A key that the runtime context would supply is listed as well, since the map
                    // does not tell the sources apart.
                    if (PyUnicode_Check(resolved.ptr())) {
                        keys.add(top_level_state_key(resolved));
                    }
                }
                return keys;
            },
            {.doc = "The top-level state keys the input map reads (None: no declaration, any key)."})
        .def_staticmethod("_normalize_input_map", "input_map", normalize_input_map)
        // a map of the other form (or None, or a refused value) goes the way _normalize_input_map sends it
        .def_staticmethod("_normalize_input_map_dict", "map_dict", normalize_input_map)
        .def_staticmethod("_normalize_input_map_list", "map_list", normalize_input_map)
        .def_staticmethod("_merge_list_input_item", "normalized, item", merge_list_input_item)
        .def_staticmethod("_validate_list_mapping_spec", "spec", validate_list_mapping_spec)
        .def_staticmethod("_add_normalized_mapping", "normalized, arg, spec", add_normalized_mapping)
        .def_staticmethod("_unwrap_input_spec", "spec", unwrap_input_spec)
        .def("_is_key_missing", "self, key, state_dict, context_dict",
             [](py::handle, py::handle key, py::handle state_dict, py::handle context_dict) {
                 // A key that is present with the value None is not missing.
                 return !lookup(key, state_dict, context_dict);
             })
        .def("_collect_missing_lookup_keys", "self, state, runtime, *, grouped_only=False",
             [](py::handle self, py::handle state, py::handle runtime, py::handle grouped_only) {
                 auto [state_dict, context_dict] = dump_sources(state, runtime);
                 py::object custom =
                     override_of(self, VP_STR("_collect_missing_lookup_keys_from_dicts"));
                 // `grouped_only` is keyword-only in the Python signature, so a replacement must
                 // receive it by name.
                 return custom ? vp::call_with_keywords(custom, keyword("grouped_only", grouped_only), state_dict,
                                                        context_dict)
                               : collect_missing_from_dicts(self, state_dict, context_dict, vp::truthy(grouped_only));
             })
        .def("_collect_missing_lookup_keys_from_dicts", "self, state_dict, context_dict, *, grouped_only=False",
             [](py::handle self, py::handle state_dict, py::handle context_dict, py::handle grouped_only) {
                 return collect_missing_from_dicts(self, state_dict, context_dict, vp::truthy(grouped_only));
             })
        .def("_validate_mapped_inputs", "self, state, runtime",
             [](py::handle self, py::handle state, py::handle runtime) {
                 // Goes through the method on `self`, so a replaced `_collect_missing_lookup_keys`
                 // decides what is missing.
                 raise_if_missing(self.attr(VP_STR("_collect_missing_lookup_keys"))(state, runtime));
             })
        .def("_validate_mapped_inputs_from_dicts", "self, state_dict, context_dict",
             [](py::handle self, py::handle state_dict, py::handle context_dict) {
                 // `grouped_only` keeps its default of False here, so plain and grouped keys are
                 // both checked.
                 raise_if_missing(self.attr(VP_STR("_collect_missing_lookup_keys_from_dicts"))(state_dict, context_dict));
             })
        .def("_resolve_input_value", "self, key, state_dict, context_dict",
             [](py::handle, py::handle key, py::handle state_dict, py::handle context_dict) {
                 // Returns the `_MISSING` marker for an absent key, not None, so a Python caller
                 // can tell the two apart.
                 return resolve_input_value(key, state_dict, context_dict);
             })
        .def("_prepare_inputs", "self, state, runtime, safe=False",
             [](py::handle self, py::handle state, py::handle runtime, py::handle safe) {
                 auto [state_dict, context_dict] = dump_sources(state, runtime);
                 // A replacement gets the dumped dictionaries and `safe` by name; otherwise the
                 // C++ function runs without a bound method being made.
                 py::object custom = override_of(self, VP_STR("_prepare_inputs_from_dicts"));
                 return custom ? vp::call_with_keywords(custom, keyword("safe", safe), state_dict, context_dict)
                               : prepare_inputs_from_dicts(self, state_dict, context_dict, vp::truthy(safe));
             })
        .def("_prepare_inputs_from_dicts", "self, state_dict, context_dict, safe=False",
             [](py::handle self, py::handle state_dict, py::handle context_dict, py::handle safe) {
                 return prepare_inputs_from_dicts(self, state_dict, context_dict, vp::truthy(safe));
             });
    // Releasing the reference keeps the class alive for the rest of the process, which the bare
    // handle relies on. The override tests compare against this class, so it must be set before a
    // method of the mixin runs.
    mixin_class = mixin.build().release();
}

}  // namespace

VP_MODULE("vorl_pipeline.utils.has_inputs_mixin", false) {
    module.doc() = "Input-map handling of pipeline steps.";
    module.attr("Any") = VP_IMPORT("typing", "Any");
    module.attr("Runtime") = vp::Module::import("langgraph.runtime").attr("Runtime");
    vp::Module alias = vp::Module::import("vorl_pipeline.alias");
    module.attr("InputMapSpec") = alias.attr("InputMapSpec");
    module.attr("PipelineState") = alias.attr("PipelineState");
    vp::Module exceptions = vp::Module::import("vorl_pipeline.exceptions");
    for (const char *name : {"PipelineKeyError", "PipelineTypeError", "PipelineValueError"}) {
        module.attr(name) = exceptions.attr(name);
    }
    vp::Module types = vp::Module::import("vorl_pipeline.types");
    module.attr("Group") = types.attr("Group");
    module.attr("Val") = types.attr("Val");
    vp::Module input_map = vp::Module::import("vorl_pipeline.utils.input_map");
    // `_MISSING` is taken from the same module as in missing(), so an override that returns this
    // module's name for it passes the identity test.
    for (const char *name : {"_MISSING", "DOT_NOTATION", "resolve_dotted_path", "shallow_dump"}) {
        module.attr(name) = input_map.attr(name);
    }

    build_class(module);
    // The same function that input_state_keys uses, so both shorten dotted keys alike.
    vp::def(module, "_top_level_state_key", "key", top_level_state_key,
            {.doc = "The top-level state key of a direct or dotted key (the part before the first dot)."});
}
