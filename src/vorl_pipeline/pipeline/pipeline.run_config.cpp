// Pipeline members: the run configuration of an invocation, validated and split into configuration flags,
// runtime context and runnable-configuration overrides, and the runnable configuration built from them.
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"
#include "vorl_pipeline/utils/langgraph_internals.hpp"

namespace vorl::pipeline {
namespace {

// Keys under "configurable" that belong to the graph library's internals. The checkpoint keys it hands out in
// snapshot configurations (checkpoint_id, checkpoint_ns, checkpoint_map) are the caller's to pass back.
const char *const kInternalConfigurablePrefixes[] = {vorl::langgraph::kInternalKeyPrefix};

// Matches only at the start of the key (direction -1), so "langgraph_x" matches "langgraph_" and
// "my_langgraph_x" does not. A key that is not a str is asked for its own `startswith`, so an int
// key raises AttributeError instead of counting as no match.
bool str_startswith(py::handle key, const char *prefix) {
    if (PyUnicode_Check(key.ptr())) {
        py::str start(prefix);
        Py_ssize_t result = PyUnicode_Tailmatch(key.ptr(), start.ptr(), 0, PY_SSIZE_T_MAX, -1);
        // Tailmatch gives 1 for a match, 0 for none and -1 for a failure with the Python error
        // already set, which is passed on as it stands.
        if (result < 0) {
            throw py::error_already_set();
        }
        return result == 1;
    }
    return vp::truthy(key.attr("startswith")(prefix));  // fails as the string operation would
}

// The str check comes before the prefix test, so a key such as 5 is simply not internal. Without
// it the test would fall through to `startswith` and raise.
bool is_internal_configurable_key(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) {
        return false;
    }
    for (const char *prefix : kInternalConfigurablePrefixes) {
        if (str_startswith(key, prefix)) {
            return true;
        }
    }
    return false;
}

// ---- validation ---------------------------------------------------------------------------------------

}  // namespace

// Both checks gather every offending key before refusing, so one error names them all. None and an
// empty config pass at once. Nothing in the config is changed.
void validate_config(py::handle self, py::handle config) {
    if (config.is_none() || !vp::truthy(config)) {
        return;
    }
    py::list prefixed;
    for (py::handle key : config) {
        // Top-level keys get no str check first: a key without a `startswith` method ends the
        // validation with its own AttributeError.
        if (str_startswith(key, "langgraph_")) {
            prefixed.append(key);
        }
    }
    if (py::len(prefixed)) {
        refuse("User-defined config cannot have 'langgraph_' prefix: " + vp::repr_text(prefixed) +
               ". Rename these keys and retry.");
    }
    py::object configurable = get_item(config, VP_STR("configurable"));
    // Only a dict is looked into; any other value under "configurable" passes here unexamined.
    if (PyDict_Check(configurable.ptr())) {
        py::list internal;
        for (py::handle key : configurable) {
            if (is_internal_configurable_key(key)) {
                internal.append(key);
            }
        }
        if (py::len(internal)) {
            refuse("User-defined config cannot have LangGraph internal keys under 'configurable': " +
                   vp::repr_text(internal) + ". Remove these keys and retry.");
        }
    }
}

namespace {

// Holds for an empty list, and for list subclasses, but not for a tuple or another sequence, even
// one whose items all fit.
bool is_list_of(py::handle value, py::handle cls) {
    if (!PyList_Check(value.ptr())) {
        return false;
    }
    for (py::handle item : value) {
        if (!vp::isinstance(item, cls)) {
            return false;
        }
    }
    return true;
}

// Only the keys are looked at: {"a": object()} and an empty dict pass, {1: "a"} is refused. The
// loop stops at the first key that is not a str.
void validate_runnable_metadata(py::handle self, py::handle value) {
    bool valid = PyDict_Check(value.ptr());
    if (valid) {
        for (py::handle key : value) {
            if (!PyUnicode_Check(key.ptr())) {
                valid = false;
                break;
            }
        }
    }
    if (!valid) {
        refuse("'metadata' runnable config must be a dict with string keys or None. Pass a dict with string keys "
               "or None and retry.");
    }
}

// Gives the UUID to use: a UUID instance comes back unchanged and a string is parsed into one.
// Other types are refused before the parser sees them, so an int gets the same message as a
// malformed string.
py::object validate_runnable_run_id(py::handle self, py::handle value) {
    const py::object &uuid_type = VP_IMPORT("uuid", "UUID");
    const char *message =
        "'run_id' runnable config must be a valid UUID value or None. Pass a valid UUID or None and retry.";
    if (vp::isinstance(value, uuid_type)) {
        return py::reinterpret_borrow<py::object>(value);
    }
    if (!PyUnicode_Check(value.ptr())) {
        refuse(message);
    }
    // Declared outside the try so that the parser's error outlives the handler and can be chained
    // to the refusal raised below. Only a failed parse reaches that line, since a good one has
    // returned.
    py::object parse_error;
    try {
        return uuid_type(value);
    } catch (py::error_already_set &e) {
        parse_error = vp::catch_exception(e);
    }
    vp::raise_from(value_error(), message, parse_error);
}

// bool is a subclass of int in Python, so without its own test True would pass as 1. Thus 1 and 25
// pass, while 0, -3, True and 2.0 are refused.
void validate_positive_integer(py::handle self, py::handle key, py::handle value) {
    bool valid = PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()) &&
                 PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_GT) == 1;
    if (!valid) {
        refuse(vp::repr_text(py::str(key)) +
               " runnable config must be a positive integer or None. Pass a positive integer or None and retry.");
    }
}

// Accepts a list whose items are all handlers, an empty list included, or one manager. A single
// handler outside a list is refused, and so is a list that holds a manager.
void validate_runnable_callbacks(py::handle self, py::handle value) {
    const py::object &handler = VP_IMPORT("langchain_core.callbacks", "BaseCallbackHandler");
    const py::object &manager = VP_IMPORT("langchain_core.callbacks", "BaseCallbackManager");
    if (!is_list_of(value, handler) && !vp::isinstance(value, manager)) {
        refuse("'callbacks' runnable config must be callback handlers, a callback manager, or None. Pass one of "
               "these and retry.");
    }
}

// Checks one runnable-configuration field through the overridable validators; a run id is normalised in place.
void validate_runnable_config_value(py::handle self, py::handle runnable_config, py::handle key, py::handle value) {
    auto is = [&](const char *name) { return equals(key, py::str(name)); };
    // The fields checked by a method go through an attribute of `self`, so a subclass that
    // redefines one of those methods is obeyed; tags and the run name are checked in place. A key
    // that matches no branch is left unchecked.
    if (is("metadata")) {
        self.attr("_validate_runnable_metadata")(value);
    } else if (is("tags")) {
        if (!is_list_of(value, py::type::of(py::str()))) {
            refuse("'tags' runnable config must be a list of strings or None. Pass a list of strings or None and "
                   "retry.");
        }
    } else if (is("run_name")) {
        if (!PyUnicode_Check(value.ptr())) {
            refuse("'run_name' runnable config must be a string or None. Pass a string or None and retry.");
        }
    } else if (is("run_id")) {
        // Writes the validated id back into the dict it came from, so a run id given as a string
        // is a UUID object from here on. The dict passed in must therefore be one that may be
        // changed.
        py::reinterpret_borrow<py::dict>(runnable_config)[key] = self.attr("_validate_runnable_run_id")(value);
    } else if (is("max_concurrency") || is("recursion_limit")) {
        self.attr("_validate_positive_integer_runnable_config")(key, value);
    } else if (is("callbacks")) {
        self.attr("_validate_runnable_callbacks")(value);
    }
}

void validate_runnable_config_overrides(py::handle self, py::handle runnable_config) {
    py::dict overrides = py::reinterpret_borrow<py::dict>(runnable_config);
    // The keys are copied into a list first because checking an entry may write to the dict, and
    // changing a dict while iterating over it is not sound.
    py::list keys(overrides.attr("keys")());
    for (py::handle key : keys) {
        py::object value = overrides[key];
        // None counts as a value not given: it skips the checks and stays in the dict under its
        // key.
        if (!value.is_none()) {
            call_member(self, Member::validate_runnable_config_value, validate_runnable_config_value, overrides,
                        key, value);
        }
    }
}

// ---- splitting ----------------------------------------------------------------------------------------

py::dict extract_config_flags(py::handle config) {
    // Starts from a copy of everything under "configurable", not just the known flag keys, so the
    // caller's nested dict is not the one written to below.
    py::dict flags;
    py::object configurable = get_item(config, VP_STR("configurable"));
    if (PyDict_Check(configurable.ptr()) && PyDict_Update(flags.ptr(), configurable.ptr()) < 0) {
        throw py::error_already_set();
    }
    const py::object &flag_keys = VP_CACHED(module_attr("_CONFIGURABLE_CONFIG_KEYS"));
    for (auto item : as_dict(config)) {
        if (has_key(flag_keys, item.first)) {
            // Runs after the copy, so a top-level entry wins over the same key under
            // "configurable": for a flag key k, {"configurable": {k: 1}, k: 2} gives {k: 2}.
            flags[item.first] = item.second;
        }
    }
    return flags;
}

// A subclass's validator is called even with an empty dict, since it may add entries or refuse.
// The class's own would only loop over nothing, so it is skipped then.
void validate_overrides(py::handle self, py::handle overrides) {
    if (!resolves_to_base(self, Member::validate_runnable_config_overrides)) {
        vp::call_method(self, member_name(Member::validate_runnable_config_overrides), overrides);
    } else if (PyDict_GET_SIZE(overrides.ptr())) {
        validate_runnable_config_overrides(self, overrides);
    }
}

py::dict extract_runnable_config_overrides(py::handle self, py::handle config) {
    // Collected into a new dict because validation may replace the run id in place; the caller's
    // config keeps the value it was given.
    py::dict overrides;
    const py::object &keys = VP_CACHED(module_attr("_RUNNABLE_CONFIG_KEYS"));
    for (auto item : as_dict(config)) {
        if (has_key(keys, item.first)) {
            overrides[item.first] = item.second;
        }
    }
    // Must come before the return: the same dict is handed out, and the callers rely on its values
    // being checked and its run id normalised.
    validate_overrides(self, overrides);
    return overrides;
}

// The split without its record: the runtime context is the caller's own dictionary when one is given.
ConfigSplit split_config(py::handle self, py::handle config, py::handle context) {
    // None and any falsy config become a new empty dict, so the steps below need no case for a
    // missing config.
    py::object configuration = (config.is_none() || !vp::truthy(config)) ? py::object(py::dict())
                                                                          : py::reinterpret_borrow<py::object>(config);
    ConfigSplit split;
    // The shortcut holds only while all three members are the class's own: an override may produce
    // entries or raise even for an empty config, and then has to be called.
    if (PyDict_Check(configuration.ptr()) && !PyDict_GET_SIZE(configuration.ptr()) && resolves_to_base(self, Member::extract_config_flags) &&
        resolves_to_base(self, Member::extract_runnable_config_overrides) &&
        resolves_to_base(self, Member::validate_runnable_config_overrides)) {
        // nothing to split: the class's own members would find no entry to check, copy or warn about
        split.flags = py::dict();
        split.overrides = py::dict();
        split.runtime_context = context.is_none() ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(context);
        return split;
    }
    split.flags = call_member(self, Member::extract_config_flags,
                              [](py::handle, py::handle config) { return extract_config_flags(config); }, configuration);
    split.overrides = call_member(self, Member::extract_runnable_config_overrides, extract_runnable_config_overrides,
                                  configuration);
    // A given context, even an empty one, settles the runtime context. Other keys in the config
    // are then neither merged into it nor warned about.
    if (!context.is_none()) {
        split.runtime_context = py::reinterpret_borrow<py::object>(context);
        return split;
    }
    // Without a context, what remains of the config serves as one: each entry whose key is not
    // "configurable", a flag or a runnable-configuration key. A config holding one runnable key
    // and "user": 7 leaves {"user": 7}.
    py::dict runtime_context;
    const py::object &ignored = VP_CACHED(module_attr("_IGNORED_CONFIG_KEYS"));
    for (auto item : as_dict(configuration)) {
        if (!has_key(ignored, item.first)) {
            runtime_context[item.first] = item.second;
        }
    }
    if (py::len(runtime_context)) {
        std::string keys;
        for (auto item : runtime_context) {
            // The separator goes before each key but the first, so the keys user and lang read as
            // {'user', 'lang'} in the warning.
            keys += (keys.empty() ? "" : ", ") + vp::repr_text(item.first);
        }
        warn(self, "Runtime context keys {" + keys +
                       "} found in 'config' parameter. Please use the 'context' parameter for runtime data instead. "
                       "This fallback will be removed in a future version.");
    }
    split.runtime_context = runtime_context;
    return split;
}

py::object config_parts_record(const ConfigSplit &split) {
    const py::object &parts = VP_CACHED(module_attr("_InvocationConfigParts"));
    return parts(py::arg("config_flags") = split.flags, py::arg("runtime_context") = split.runtime_context,
                 py::arg("runnable_config_overrides") = split.overrides);
}

// The values are listed in the order ConfigSplit declares its members, so the two must change
// together. They are read by attribute name, so an override of the split may return any object
// that has these three.
ConfigSplit fields_of(py::handle record) {
    return {record.attr(VP_STR("config_flags")), record.attr(VP_STR("runtime_context")),
            record.attr(VP_STR("runnable_config_overrides"))};
}

// A dict (not a subclass) whose keys are all str (not subclasses): what the record's validation keeps as is.
bool is_plain_str_dict(py::handle value) {
    // The exact checks turn down subclasses of dict and str, whose behaviour may differ from the
    // plain types. An empty dict passes.
    if (!PyDict_CheckExact(value.ptr())) {
        return false;
    }
    PyObject *key = nullptr, *item = nullptr;
    // PyDict_Next lends its references and needs a dict that does not change meanwhile; the loop
    // body runs no Python code that could alter it.
    for (Py_ssize_t at = 0; PyDict_Next(value.ptr(), &at, &key, &item);) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

py::object separate_config_and_context(py::handle self, py::handle config, py::handle context) {
    return config_parts_record(split_config(self, config, context));
}

// ---- module records -----------------------------------------------------------------------------------

py::object dict_of(py::handle key_type, py::handle value_type) {
    // Subscripts the built-in dict type as Python code would, so str and Any give dict[str, Any].
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type))[py::make_tuple(key_type,
                                                                                                          value_type)];
}

// The extraction functions look these module attributes up by name, so they have to be set before
// a config is split.
void define_config_records(vp::Module module) {
    const py::object &config_keys = VP_IMPORT("vorl_pipeline.constants", "ConfigKeys");
    auto key_set = [&](std::initializer_list<const char *> members) {
        py::set keys;
        for (const char *member : members) {
            keys.add(config_keys.attr(member));
        }
        return keys;
    };
    py::set configurable = key_set({"DEBUG_STATE", "THREAD_ID"});
    py::set runnable =
        key_set({"CALLBACKS", "MAX_CONCURRENCY", "METADATA", "RECURSION_LIMIT", "RUN_ID", "RUN_NAME", "TAGS"});
    py::set ignored = key_set({"CONFIGURABLE"});
    // Built from the other two sets, so a key added to either of them also stops counting as
    // runtime context, without a separate entry here.
    ignored.attr("update")(configurable);
    ignored.attr("update")(runnable);
    module.attr("_CONFIGURABLE_CONFIG_KEYS") = py::frozenset(configurable);
    module.attr("_RUNNABLE_CONFIG_KEYS") = py::frozenset(runnable);
    module.attr("_IGNORED_CONFIG_KEYS") = py::frozenset(ignored);

    py::object string_dict = dict_of(py::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)), VP_IMPORT("typing", "Any"));
    // Each field is a pair of type and Ellipsis, which pydantic reads as a required field without
    // a default, so a record cannot be made with one of the three left out.
    module.attr("_InvocationConfigParts") = VP_IMPORT("pydantic", "create_model")(
        "_InvocationConfigParts", py::arg("__module__") = kModule,
        py::arg("config_flags") = py::make_tuple(string_dict, py::ellipsis()),
        py::arg("runtime_context") = py::make_tuple(string_dict, py::ellipsis()),
        py::arg("runnable_config_overrides") = py::make_tuple(string_dict, py::ellipsis()));
}

}  // namespace

// Works on copies of both the overrides and the flags, so neither argument is changed by the limit
// and thread id set here.
py::dict create_runnable_config(py::handle self, py::handle flags, py::handle thread_id, py::handle overrides) {
    py::dict config = (!overrides.is_none() && vp::truthy(overrides)) ? dict_copy(overrides) : py::dict();
    // Tests for the key, not its value: a recursion limit given as None stays None, and only an
    // absent one takes the pipeline's own.
    if (!config.contains(VP_STR("recursion_limit"))) {
        config[VP_STR("recursion_limit")] = VP_FIELD(self, "recursion_limit");
    }
    py::dict configurable = dict_copy(flags);
    // The `thread_id` argument decides alone. It replaces an id among the flags, and when it is
    // None such an id is removed; a missing key is no error for the pop, which gives 0 for it.
    if (!thread_id.is_none()) {
        configurable[VP_STR("thread_id")] = thread_id;
    } else if (PyDict_Pop(configurable.ptr(), VP_STR("thread_id").ptr(), nullptr) < 0) {
        throw py::error_already_set();  // a run the graph library needs no thread for
    }
    if (!configurable.empty()) {  // an empty one still costs the graph library a merge per task
        config[VP_STR("configurable")] = configurable;
    }
    add_lent_checkpointer(self, config);
    return config;
}

// Tells the limit that create_runnable_config would settle on for the same overrides, without
// building the configuration. The two must keep the same rule for absent keys and for None.
py::object run_recursion_limit(py::handle self, py::handle overrides) {
    PyObject *given = PyDict_Check(overrides.ptr()) ? vp::dict_entry(overrides, VP_STR("recursion_limit")) : nullptr;
    if (!given) {
        return VP_FIELD(self, "recursion_limit");
    }
    return py::reinterpret_borrow<py::object>(given);  // None: the graph library's default
}

// Gives a shallow copy without the internal keys under "configurable". The filtered entries go
// into a new dict, so the run's own configuration keeps its internals, while the values themselves
// are shared. Anything but a dict is returned as it is.
py::object public_run_config(py::handle config) {
    if (!PyDict_Check(config.ptr())) {
        return py::reinterpret_borrow<py::object>(config);
    }
    py::dict result(as_dict(config).attr("copy")());
    py::object configurable = get_item(result, VP_STR("configurable"));
    if (PyDict_Check(configurable.ptr())) {
        py::dict kept;
        for (auto item : py::reinterpret_borrow<py::dict>(configurable)) {
            if (!is_internal_configurable_key(item.first)) {
                kept[item.first] = item.second;
            }
        }
        result[VP_STR("configurable")] = kept;
    }
    return result;
}

ConfigSplit split_run_config(py::handle self, py::handle config, py::handle context) {
    // An overridden split is called as a whole and its record read back; none of the steps below
    // run for it.
    if (!resolves_to_base(self, Member::separate_config_and_context)) {
        return fields_of(vp::call_method(self, member_name(Member::separate_config_and_context), config, context));
    }
    ConfigSplit split = split_config(self, config, context);
    // The record is built only where its validation could change or refuse something. One dict
    // with an int key, or of a dict subclass, sends all three through it.
    if (!is_plain_str_dict(split.flags) || !is_plain_str_dict(split.overrides) ||
        !is_plain_str_dict(split.runtime_context)) {
        return fields_of(config_parts_record(split));  // refused, or converted, as the record's validation does
    }
    // the record would hold dictionaries of its own: the caller's context is copied, the others are new
    if (!context.is_none()) {
        // split_config hands back the caller's own context object, so without this copy an entry
        // the run adds or replaces would show up in the caller's dict. The copy is one level deep.
        split.runtime_context = dict_copy(split.runtime_context);
    }
    return split;
}

// The validators' names bound here are the ones validate_runnable_config_value looks up on `self`,
// so renaming one means changing both places.
void add_run_config_members(vp::Module module, vp::ClassBuilder &pipeline) {
    define_config_records(module);
    pipeline.def("_separate_config_and_context", "self, config, context", separate_config_and_context)
        .def("_extract_config_flags", "self, config",
             [](py::handle self, py::handle config) { return extract_config_flags(config); })
        .def("_extract_runnable_config_overrides", "self, config", extract_runnable_config_overrides)
        .def("_create_runnable_config", "self, config_flags, effective_thread_id, runnable_config_overrides=None",
             create_runnable_config)
        .def("_validate_config", "self, config", validate_config)
        .def("_validate_runnable_config_overrides", "self, runnable_config", validate_runnable_config_overrides)
        .def("_validate_runnable_config_value", "self, runnable_config, key, value", validate_runnable_config_value)
        .def("_validate_runnable_metadata", "self, value", validate_runnable_metadata)
        .def("_validate_runnable_run_id", "self, value", validate_runnable_run_id)
        .def("_validate_positive_integer_runnable_config", "self, key, value", validate_positive_integer)
        .def("_validate_runnable_callbacks", "self, value", validate_runnable_callbacks);
}

}  // namespace vorl::pipeline
