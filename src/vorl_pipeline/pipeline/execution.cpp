// Running a pipeline: invocation, run configuration, thread ids, spans, error classification and the
// pipeline fallback, the per-node debug trace, checkpoint state operations and the nested fast path.
#include "vorl_pipeline/pipeline/execution.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vorl::pipeline {
namespace {
namespace py = pybind11;
using vp::Args;
using vp::Coro;

// The Python module that carries the records and key sets built in `define_module_records`. The
// generated classes name it as their own module, and `module_attr` reads from it.
constexpr const char *kModule = "vorl_pipeline.pipeline.pipeline";
// Counted in characters of the repr, without the three dots that `truncate_repr` adds.
constexpr Py_ssize_t kTruncateLen = 120;
// The node name under which the graph reports what the fallback handler wrote; `reported_node`
// swaps it for the step that failed.
constexpr const char *kHandlerNode = "__default_error_handler__";
// Used for failures that have no category of their own. The original exception stays reachable as
// the cause.
constexpr const char *kGenericFailure =
    "Error executing pipeline. Check the step inputs and configuration, then retry.";

// ---------------------------------------------------------------------------------------------
// Names used from other modules (imported on first use).

#define PIPE_ERROR(name) VP_IMPORT("vorl_pipeline.exceptions", name)
#define TRACING(name) VP_IMPORT("vorl_pipeline.observability.tracing", name)

// Looks the attribute up anew on each call. Callers that need a fixed record wrap it in VP_CACHED,
// which works because those records are set once, before the pipeline's methods are registered.
py::object module_attr(const char *name) { return py::module_::import(kModule).attr(name); }

const py::object &command_type() { return VP_IMPORT("langgraph.types", "Command"); }
const py::object &cancelled_error() { return VP_IMPORT("asyncio", "CancelledError"); }
const py::object &node_cancelled_error() { return VP_IMPORT("langgraph.errors", "NodeCancelledError"); }
const py::object &base_error() { return VP_IMPORT("vorl_core", "BaseError"); }
const py::object &invoker_error() { return VP_IMPORT("vorl_inference", "BaseInvokerError"); }
const py::object &status_ok() {
    return VP_CACHED(VP_IMPORT("opentelemetry.trace", "Status")(VP_IMPORT("opentelemetry.trace", "StatusCode").attr("OK")));
}

// Python's `isinstance`, with one addition: None in the place of the class matches nothing and
// raises no TypeError. A tuple of classes works too. A result of -1 means that a Python exception
// is pending, so it is thrown on.
bool is_instance(py::handle obj, py::handle cls) {
    if (cls.is_none()) {
        return false;
    }
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

// Python's `==`, where an object counts as equal to itself without its `__eq__` being asked. An
// exception raised by the comparison is passed on and not read as "different".
bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

// Neither None nor a Command, which `resume` passes as input, holds state fields to dump, so the
// callers treat both as an empty state.
bool is_state_less(py::handle state) { return state.is_none() || is_instance(state, command_type()); }

// d.get(key) for a dict (fast path) or any mapping; None when missing.
py::object get_item(py::handle mapping, py::handle key) {
    if (PyDict_Check(mapping.ptr())) {
        // The lookup gives null both for a missing key and for a failure such as an unhashable
        // key; the pending error tells them apart. The pointer is borrowed, hence the new
        // reference taken below.
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
    }
    return mapping.attr("get")(key);
}

// Python's `in`, so it serves dicts, sets and lists alike. On a list it is a linear search, which
// suits the short name lists here.
bool has_key(py::handle mapping, py::handle key) {
    int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

// A dict comes back as the same object and not as a copy, so callers that go on to change the
// result take a copy first. Other mappings are turned into a new dict.
py::dict as_dict(py::handle mapping) {
    if (PyDict_Check(mapping.ptr())) {
        return py::reinterpret_borrow<py::dict>(mapping);
    }
    return py::dict(py::reinterpret_borrow<py::object>(mapping));
}

std::string repr_of(py::handle obj) { return py::repr(obj); }

void warn(py::handle self, const std::string &message) { self.attr("_logger").attr("warning")(message); }

// An unnamed pipeline, or one with an empty name, is called by its address. That tells living
// pipelines apart but changes from one process to the next, so it is no stable identifier.
std::string pipeline_name(py::handle self) {
    py::object name = self.attr("name");
    if (vp::truthy(name)) {
        return py::str(name);
    }
    return "pipeline_" + std::to_string(reinterpret_cast<std::uintptr_t>(self.ptr()));
}

py::object new_uuid_text() { return py::str(VP_IMPORT("uuid", "uuid4")()); }

// Enters a synchronous context manager around code that awaits; `leave` hands it the error, if any.
struct Scope {
    vp::Local exit;
    py::object enter(const py::object &cm) {
        // Looked up before `__enter__` runs, as a `with` statement does, so an object without
        // `__exit__` fails before anything has been opened.
        exit = cm.attr("__exit__");
        return cm.attr("__enter__")();
    }
    // Returns true when the manager suppressed `error`.
    bool leave(const py::object &error) {
        py::object fn = std::move(exit);
        // An error object that holds no reference means that the body succeeded. This is not the
        // same as Python's None.
        if (!error) {
            fn(py::none(), py::none(), py::none());
            return false;
        }
        return vp::truthy(fn(py::type::of(error), error, error.attr("__traceback__")));
    }
};

// ---------------------------------------------------------------------------------------------
// Thread ids.

// The one thread-id rule: none stays none; anything else must be a string; blanks are trimmed and an
// empty result counts as none.
py::object checked_thread_id(py::handle value) {
    // Examples: " t1 " becomes "t1", "   " becomes None, and 5 raises a PipelineTypeError. The
    // returned text is the trimmed one, so callers go on with the result and not with their
    // argument.
    if (value.is_none()) {
        return py::none();
    }
    if (!PyUnicode_Check(value.ptr())) {
        vp::raise(PIPE_ERROR("PipelineTypeError"), "thread_id must be a string. Pass thread_id as a string and retry.");
    }
    py::object trimmed = value.attr("strip")();
    if (PyUnicode_GetLength(trimmed.ptr()) == 0) {
        return py::none();
    }
    return trimmed;
}

py::object required_thread_id(py::handle value) {
    // False stands in for None so that a missing id fails the string test with a type error. A
    // blank string passes that test, comes back as None and gets the value error below.
    py::object tid = checked_thread_id(value.is_none() ? py::handle(Py_False) : value);
    if (tid.is_none()) {
        vp::raise(PIPE_ERROR("PipelineValueError"), "thread_id cannot be empty. Pass a non-empty thread_id and retry.");
    }
    return tid;
}

py::dict thread_config(py::handle tid) {
    py::dict configurable;
    configurable["thread_id"] = tid;
    py::dict config;
    config["configurable"] = configurable;
    return config;
}

// Argument 0 is the pipeline itself, as in the other bound methods here, so the thread id is
// argument 1.
py::object create_thread_config(Args &a) { return thread_config(required_thread_id(a[1])); }

// Picks the thread of a run: the explicit argument first, then the one in the flags, then a new
// random id. Both given ids are checked before the choice, so a malformed id in the configuration
// raises even when the explicit argument would win. A disagreement between the two is logged and
// does not stop the run.
py::object resolve_effective_thread_id(py::handle self, py::handle config, py::handle flags, py::handle thread_id) {
    py::object explicit_tid = checked_thread_id(thread_id);
    py::object config_tid = checked_thread_id(get_item(flags, VP_STR("thread_id")));
    if (!explicit_tid.is_none()) {
        if (!config_tid.is_none() && !equals(config_tid, explicit_tid)) {
            warn(self, "Thread ID conflict: explicit argument " + repr_of(explicit_tid) + " overrides config value " +
                           repr_of(config_tid) + ".");
        }
        return explicit_tid;
    }
    if (!config_tid.is_none()) {
        // The flags already hold the winner, since `extract_config_flags` lets a top-level id
        // replace the one under "configurable". The original configuration is read again just to
        // report the clash: top-level "a" over inner "b" runs on "a" with a warning.
        if (!config.is_none() && vp::truthy(config)) {
            py::object top = checked_thread_id(get_item(config, VP_STR("thread_id")));
            py::object configurable = get_item(config, VP_STR("configurable"));
            py::object inner = PyDict_Check(configurable.ptr())
                                   ? checked_thread_id(get_item(configurable, VP_STR("thread_id")))
                                   : py::object(py::none());
            if (!top.is_none() && !inner.is_none() && !equals(top, inner)) {
                warn(self, "Thread ID conflict: top-level config value " + repr_of(top) + " overrides configurable value " +
                               repr_of(inner) + ".");
            }
        }
        return config_tid;
    }
    // With no id given, the run gets a thread of its own and shares no checkpoints with earlier
    // runs.
    return new_uuid_text();
}

// ---------------------------------------------------------------------------------------------
// Run-configuration validation.

const char *const kInternalConfigurablePrefixes[] = {"__pregel_", "checkpoint_ns", "checkpoint_map"};

bool str_startswith(py::handle key, const char *prefix) {
    if (PyUnicode_Check(key.ptr())) {
        py::str p(prefix);
        // Direction -1 tests the start of the string, +1 would test the end. The result is 1, 0,
        // or -1 with an exception pending.
        Py_ssize_t r = PyUnicode_Tailmatch(key.ptr(), p.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) {
            throw py::error_already_set();
        }
        return r == 1;
    }
    return vp::truthy(key.attr("startswith")(prefix));  // fails as the string operation would
}

// Keys under "configurable" that belong to the graph library's internals.
bool is_internal_configurable_key(py::handle key) {
    // A key that is not a string cannot be internal. Returning here also keeps such keys away from
    // the attribute call at the end of `str_startswith`, which would raise.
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

// Leaves by throwing, and callers count on that: `validate_runnable_run_id`, for one, takes the
// value to be a string once its check has passed.
void refuse(const std::string &message) { vp::raise(PIPE_ERROR("PipelineValueError"), message); }

// Refuses the keys a caller may not set: those starting with "langgraph_" at the top level and the
// graph library's internal ones under "configurable". Offending keys are collected first, so one
// message names all those of a level. None and an empty configuration pass, and a "configurable"
// that is not a dict is not looked into.
py::object validate_config(Args &a) {
    py::object config = a[1];
    if (config.is_none() || !vp::truthy(config)) {
        return py::none();
    }
    py::list prefixed;
    for (py::handle key : config) {
        // Unlike the inner check below, this one has no test for strings, so a top-level key such
        // as 5 raises an AttributeError.
        if (str_startswith(key, "langgraph_")) {
            prefixed.append(key);
        }
    }
    if (py::len(prefixed)) {
        refuse("User-defined config cannot have 'langgraph_' prefix: " + repr_of(prefixed) +
               ". Rename these keys and retry.");
    }
    py::object configurable = get_item(config, VP_STR("configurable"));
    if (PyDict_Check(configurable.ptr())) {
        py::list internal;
        for (py::handle key : configurable) {
            if (is_internal_configurable_key(key)) {
                internal.append(key);
            }
        }
        if (py::len(internal)) {
            refuse("User-defined config cannot have LangGraph internal keys under 'configurable': " + repr_of(internal) +
                   ". Remove these keys and retry.");
        }
    }
    return py::none();
}

// True for an empty list, as no item contradicts it. A tuple is false whatever it holds.
bool is_list_of(py::handle value, py::handle cls) {
    if (!PyList_Check(value.ptr())) {
        return false;
    }
    for (py::handle item : value) {
        if (!is_instance(item, cls)) {
            return false;
        }
    }
    return true;
}

// An empty dict passes, while `{1: "a"}` is refused for its key. The values are not looked at.
// None is filtered out by the caller before this runs.
py::object validate_runnable_metadata(Args &a) {
    py::handle value = a[1];
    bool ok = PyDict_Check(value.ptr());
    if (ok) {
        for (py::handle key : value) {
            if (!PyUnicode_Check(key.ptr())) {
                ok = false;
                break;
            }
        }
    }
    if (!ok) {
        refuse("'metadata' runnable config must be a dict with string keys or None. Pass a dict with string keys or "
               "None and retry.");
    }
    return py::none();
}

// Returns the id as a UUID object, which `validate_runnable_value` writes back, so the graph gets
// one type whether the caller passed text or an object.
py::object validate_runnable_run_id(Args &a) {
    py::object value = a[1];
    const py::object &uuid_type = VP_IMPORT("uuid", "UUID");
    const char *message = "'run_id' runnable config must be a valid UUID value or None. Pass a valid UUID or None and retry.";
    if (is_instance(value, uuid_type)) {
        return value;
    }
    if (!PyUnicode_Check(value.ptr())) {
        refuse(message);
    }
    py::object parse_error;
    try {
        return uuid_type(value);
    } catch (py::error_already_set &e) {
        // Exceptions that steer the run are no sign of bad text and must get through unchanged.
        if (vp::is_control_flow(e.value())) {
            throw;
        }
        parse_error = e.value();
    }
    // Raised outside the handler, with the parse error kept as the explicit cause.
    vp::raise_from(PIPE_ERROR("PipelineValueError"), message, parse_error);
}

py::object validate_positive_integer(Args &a) {
    py::handle value = a[2];
    // Python's bool is a subclass of int, so without the second test True would pass as 1. Zero
    // and negative numbers fail the comparison. The key in argument 1 serves the message alone.
    bool ok = PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()) &&
              PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_GT) == 1;
    if (!ok) {
        refuse(repr_of(py::str(a[1])) +
               " runnable config must be a positive integer or None. Pass a positive integer or None and retry.");
    }
    return py::none();
}

// Accepts a list of handlers or one manager. An empty list passes; a single handler outside a list
// does not.
py::object validate_runnable_callbacks(Args &a) {
    py::handle value = a[1];
    const py::object &handler = VP_IMPORT("langchain_core.callbacks", "BaseCallbackHandler");
    const py::object &manager = VP_IMPORT("langchain_core.callbacks", "BaseCallbackManager");
    if (!is_list_of(value, handler) && !is_instance(value, manager)) {
        refuse("'callbacks' runnable config must be callback handlers, a callback manager, or None. Pass one of "
               "these and retry.");
    }
    return py::none();
}

// Chooses the check by key. Four of the keys go through the Python methods of the pipeline, so an
// override in a subclass takes effect. A key that is not named here passes without a check. None
// is not expected: `validate_runnable_config_overrides` leaves such values out.
void validate_runnable_value(py::handle self, py::dict overrides, py::handle key, py::handle value) {
    auto is = [&](const char *name) { return equals(key, py::str(name)); };
    if (is("metadata")) {
        self.attr("_validate_runnable_metadata")(value);
    } else if (is("tags")) {
        if (!is_list_of(value, py::type::of(py::str()))) {
            refuse("'tags' runnable config must be a list of strings or None. Pass a list of strings or None and retry.");
        }
    } else if (is("run_name")) {
        if (!PyUnicode_Check(value.ptr())) {
            refuse("'run_name' runnable config must be a string or None. Pass a string or None and retry.");
        }
    } else if (is("run_id")) {
        // The one branch that changes the dict: a text id is replaced by the UUID object it stands
        // for.
        overrides[key] = self.attr("_validate_runnable_run_id")(value);
    } else if (is("max_concurrency") || is("recursion_limit")) {
        self.attr("_validate_positive_integer_runnable_config")(key, value);
    } else if (is("callbacks")) {
        self.attr("_validate_runnable_callbacks")(value);
    }
}

py::object validate_runnable_config_value(Args &a) {
    validate_runnable_value(a[0], py::reinterpret_borrow<py::dict>(a[1]), a[2], a[3]);
    return py::none();
}

py::object validate_runnable_config_overrides(Args &a) {
    py::dict overrides = py::reinterpret_borrow<py::dict>(a[1]);
    // The loop runs over a copy of the keys because checking "run_id" writes into the same dict.
    py::list keys(overrides.attr("keys")());
    for (py::handle key : keys) {
        py::object value = overrides[key];
        // None means "not set" for these options, so the entry stays as it is and is not checked.
        if (!value.is_none()) {
            validate_runnable_value(a[0], overrides, key, value);
        }
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Run-configuration splitting.

py::dict extract_config_flags(py::handle config) {
    py::dict flags;
    py::object configurable = get_item(config, VP_STR("configurable"));
    if (PyDict_Check(configurable.ptr())) {
        // Takes over the whole "configurable" dict, including keys this code does not know, so
        // that they reach the graph again in `create_runnable_config`.
        flags.attr("update")(configurable);
    }
    const py::object &flag_keys = VP_CACHED(module_attr("_CONFIGURABLE_CONFIG_KEYS"));
    for (auto item : as_dict(config)) {
        if (has_key(flag_keys, item.first)) {
            // Written after the merge above, so the top level wins: `{"thread_id": "a",
            // "configurable": {"thread_id": "b"}}` gives "a".
            flags[item.first] = item.second;
        }
    }
    return flags;
}

py::dict extract_runnable_config_overrides(py::handle self, py::handle config) {
    py::dict overrides;
    const py::object &keys = VP_CACHED(module_attr("_RUNNABLE_CONFIG_KEYS"));
    for (auto item : as_dict(config)) {
        if (has_key(keys, item.first)) {
            overrides[item.first] = item.second;
        }
    }
    // Checks the values and may change them in place, so it has to run before the dict is
    // returned.
    self.attr("_validate_runnable_config_overrides")(overrides);
    return overrides;
}

// Splits one caller-made dict into flags, options for the graph library and runtime context. A
// given context is taken as it is, and leftover configuration keys are then not considered.
// Without one, the leftovers become the context and a warning is logged.
py::object separate_config_and_context(py::handle self, py::handle config, py::handle context) {
    py::object configuration =
        (config.is_none() || !vp::truthy(config)) ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(config);
    py::dict flags = extract_config_flags(configuration);
    py::dict overrides = extract_runnable_config_overrides(self, configuration);
    const py::object &parts = VP_CACHED(module_attr("_InvocationConfigParts"));
    if (!context.is_none()) {
        return parts(py::arg("config_flags") = flags, py::arg("runtime_context") = context,
                     py::arg("runnable_config_overrides") = overrides);
    }
    // Keeps what no other part claims. From `{"thread_id": "t", "tags": ["x"], "user": "u"}` the
    // context becomes `{"user": "u"}`, as the ignored set is the union of "configurable", the
    // flags and the library options.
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
            keys += (keys.empty() ? "" : ", ") + repr_of(item.first);
        }
        warn(self, "Runtime context keys {" + keys +
                       "} found in 'config' parameter. Please use the 'context' parameter for runtime data instead. "
                       "This fallback will be removed in a future version.");
    }
    return parts(py::arg("config_flags") = flags, py::arg("runtime_context") = runtime_context,
                 py::arg("runnable_config_overrides") = overrides);
}

// Joins the parts again into the dict the graph library takes. Both inputs are copied, as
// `as_dict` would hand back the caller's own object and the writes below would change it.
py::dict create_runnable_config(py::handle self, py::handle flags, py::handle tid, py::handle overrides) {
    py::dict config = (!overrides.is_none() && vp::truthy(overrides)) ? py::dict(as_dict(overrides).attr("copy")())
                                                                        : py::dict();
    // The pipeline's own limit is a default; a limit given for the run stays.
    if (!config.contains(VP_STR("recursion_limit"))) {
        config[VP_STR("recursion_limit")] = self.attr("recursion_limit");
    }
    py::dict configurable(as_dict(flags).attr("copy")());
    // Set after the copy so that the resolved id replaces the one in the flags, which may be
    // untrimmed or overruled by an explicit argument.
    configurable[VP_STR("thread_id")] = tid;
    config[VP_STR("configurable")] = configurable;
    return config;
}

// Strips the graph library's internal keys from a configuration it hands back, so the caller can pass it to
// `invoke` again.
py::object public_run_config(py::handle config) {
    if (!PyDict_Check(config.ptr())) {
        return py::reinterpret_borrow<py::object>(config);
    }
    // Works on a copy, as the configuration belongs to the graph library.
    py::dict result(as_dict(config).attr("copy")());
    py::object configurable = get_item(result, VP_STR("configurable"));
    if (PyDict_Check(configurable.ptr())) {
        py::dict kept;
        for (auto item : py::reinterpret_borrow<py::dict>(configurable)) {
            // These are the keys `validate_config` refuses. Left in, such as a "checkpoint_ns"
            // entry, they would make the next `invoke` with this configuration fail. Others, such
            // as "thread_id" and "checkpoint_id", are kept.
            if (!is_internal_configurable_key(item.first)) {
                kept[item.first] = item.second;
            }
        }
        result[VP_STR("configurable")] = kept;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// State summaries, early return, step-output checks.

py::object get_state_keys(py::handle state) {
    if (is_state_less(state)) {
        return py::str("");
    }
    py::object view = VP_IMPORT("vorl_pipeline.utils.input_map", "shallow_dump")(state);
    // Sorted, so equal sets of keys give the same text whatever their order: `{"b": 1, "a": 2}`
    // becomes "a,b".
    py::list keys = VP_IMPORT("builtins", "sorted")(view);
    return py::str(",").attr("join")(keys);
}

// The result of a pipeline without steps: the dumped input, cut down to the output type when that
// is a TypedDict or a model. No input, or a Command, counts as an empty state.
py::object handle_early_return(py::handle self, py::handle initial_state) {
    py::object result = is_state_less(initial_state)
                            ? py::object(py::dict())
                            : VP_IMPORT("vorl_pipeline.utils.input_map", "shallow_dump")(initial_state);
    py::object output_type = self.attr("_output_type");
    if (!output_type.is_none() &&
        vp::truthy(VP_IMPORT("vorl_pipeline.utils.schema", "is_typeddict_or_basemodel")(output_type))) {
        result = VP_IMPORT("vorl_pipeline.utils.schema", "filter_output_by_schema")(result, output_type);
    }
    return result;
}

// Runs before the graph starts, so a misspelt step name costs no work. The names are compared with
// the nodes of the compiled app, which therefore has to exist by now. Unknown names are collected
// so that one error lists them together.
py::object validate_include_outputs_from(Args &a) {
    py::handle initial_state = a[1];
    if (!is_state_less(initial_state)) {
        py::object view = VP_IMPORT("vorl_pipeline.utils.input_map", "shallow_dump")(initial_state);
        // Step outputs are stored under this key in the final state, where a field of the caller's
        // would be overwritten.
        if (has_key(view, py::str("__step_outputs__"))) {
            vp::raise(PIPE_ERROR("PipelineKeyError"),
                      "<InternalKeys.STEP_OUTPUTS: '__step_outputs__'> is a reserved internal key and must not appear in the initial state. Remove it "
                                     "from the initial state and retry.");
        }
    }
    py::object nodes = a[3].attr("nodes");
    py::list unknown;
    for (py::handle name : a[2]) {
        if (!has_key(nodes, name)) {
            unknown.append(name);
        }
    }
    if (py::len(unknown)) {
        vp::raise(PIPE_ERROR("PipelineKeyError"), "Unknown nodes in include_outputs_from: " + repr_of(unknown) +
                                                      ". Use names of steps that exist in the pipeline and retry.");
    }
    return py::none();
}

// The trace needs both modes: debug events tell when a node starts and updates tell when it has
// finished. The list is copied, and a mode already in it is not added twice.
py::object with_debug_trace_stream_modes(Args &a) {
    py::list modes(a[1]);
    const py::object &stream_mode = VP_IMPORT("vorl_pipeline.constants", "StreamMode");
    for (const char *member : {"UPDATES", "DEBUG"}) {
        py::object mode = stream_mode.attr(member);
        if (!has_key(modes, mode)) {
            modes.append(mode);
        }
    }
    return modes;
}

// Interrupt points of one run: the run-time points on top of the pipeline's own; a single name is a list of it.
py::object run_interrupt_points(py::handle self, py::handle own, py::handle given) {
    // With no points for this run the argument goes back as it came, without the pipeline's own
    // points being merged in.
    if (given.is_none() || !vp::truthy(given)) {
        return py::reinterpret_borrow<py::object>(given);
    }
    py::object normalize = self.attr("_normalize_interrupt_points");
    py::object mine = normalize(own);
    py::object theirs = normalize(given);
    py::str all("*");
    // "*" stands for all nodes, so merging names into it would add nothing.
    if (equals(mine, all) || equals(theirs, all)) {
        return all;
    }
    py::list merged;
    // The pipeline's own points come first and repeats are dropped: own ["a", "b"] with given
    // ["b", "c"] gives ["a", "b", "c"]. Normalizing may give None, which is skipped.
    for (py::handle points : {mine, theirs}) {
        if (points.is_none()) {
            continue;
        }
        for (py::handle name : points) {
            if (!has_key(merged, name)) {
                merged.append(name);
            }
        }
    }
    return merged;
}

// ---------------------------------------------------------------------------------------------
// Fallback bookkeeping: the failed nodes whose updates the fallback handler wrote during one invocation, so
// step outputs and trace lines name the failed step rather than the handler node.

const py::object &fallback_log_var() {
    // A context variable keeps concurrent invocations apart. Tasks start with a copy of the
    // context, so a value set inside a node would not be seen outside. Hence the variable holds a
    // mutable log that is set before the run: the handler appends to that shared object, and the
    // invocation reads it afterwards.
    return VP_CACHED(VP_IMPORT("contextvars", "ContextVar")("vorl_pipeline_fallback_nodes", py::arg("default") = py::none()));
}

// `names` lists the failed nodes in the order their fallbacks finished. `traced` counts how many
// of them the debug trace has used up, as it sees the updates one event at a time.
py::object new_fallback_log() { return VP_IMPORT("types", "SimpleNamespace")(py::arg("names") = py::list(), py::arg("traced") = 0); }

// The name a node's update is reported under; `cursor` counts the handler updates seen so far.
py::object reported_node(py::handle node, py::handle log, size_t &cursor) {
    // Handler updates and logged names are matched by position. With names ["load", "save"], the
    // first handler update is reported as "load" and the second as "save". Other nodes keep their
    // name and do not move the cursor.
    if (log.is_none() || !equals(node, py::str(kHandlerNode))) {
        return py::reinterpret_borrow<py::object>(node);
    }
    py::list names = log.attr("names");
    // Once the names are used up, the handler's own name is the best there is.
    if (cursor < py::len(names)) {
        return names[cursor++];
    }
    return py::reinterpret_borrow<py::object>(node);
}

// ---------------------------------------------------------------------------------------------
// Result processing.

py::object process_execution_result(py::handle events, py::handle debug_state, py::handle include_outputs_from) {
    // Without stream modes the run gives the final state itself. Otherwise `events` is a list of
    // (mode, payload) pairs, which the rest of the function reads.
    if (PyDict_Check(events.ptr())) {
        return py::reinterpret_borrow<py::object>(events);
    }
    py::str values("values"), debug("debug"), updates("updates"), interrupt("__interrupt__");
    py::object final_state;
    // Each "values" event is a full snapshot, so the last one is the final state.
    for (py::handle event : events) {
        if (equals(event[py::int_(0)], values)) {
            final_state = event[py::int_(1)];
        }
    }
    // No snapshot came, so there is nothing to attach logs or outputs to.
    if (!final_state) {
        vp::raise(PIPE_ERROR("PipelineRuntimeError"), "The graph run produced no state.");
    }
    if (vp::truthy(debug_state)) {
        py::list logs;
        for (py::handle event : events) {
            if (equals(event[py::int_(0)], debug)) {
                logs.append(event[py::int_(1)]);
            }
        }
        final_state[py::str("__state_logs__")] = logs;
    }
    bool wants_outputs = !include_outputs_from.is_none() && vp::truthy(include_outputs_from);
    // Has to be read while the invocation's log is still set; `invoke_impl` therefore resets the
    // variable after this function is done.
    py::object log = fallback_log_var().attr("get")();
    // Starts from zero, apart from the trace's `traced` count, as this pass goes through the
    // updates from the beginning.
    size_t cursor = 0;
    py::dict outputs;
    py::list interrupts;
    for (py::handle event : events) {
        if (!equals(event[py::int_(0)], updates)) {
            continue;
        }
        py::object payload = event[py::int_(1)];
        // An update whose payload is no dict has no node names to read.
        if (!PyDict_Check(payload.ptr())) {
            continue;
        }
        for (auto item : py::reinterpret_borrow<py::dict>(payload)) {
            // Interrupts arrive among the updates under a key that is not a node, so they are put
            // aside before names are resolved.
            if (equals(item.first, interrupt)) {
                for (py::handle i : item.second) {
                    interrupts.append(i);
                }
                continue;
            }
            // Called even if the output is not wanted, since each handler update must use up its
            // name. With failed nodes ["a", "b"] and just "b" requested, the first update has to
            // take "a" for the second to be found as "b".
            py::object node = reported_node(item.first, log, cursor);
            if (wants_outputs && has_key(include_outputs_from, node)) {
                if (!outputs.contains(node)) {
                    // A list, because a node can run more than once: two passes of a loop give two
                    // entries, in order.
                    outputs[node] = py::list();
                }
                outputs[node].attr("append")(item.second);
            }
        }
    }
    // The extra keys are added just when something was collected, so a run without outputs or
    // interrupts returns the state without them.
    if (py::len(outputs)) {
        final_state[VP_IMPORT("vorl_pipeline.constants", "InternalKeys").attr("STEP_OUTPUTS")] = outputs;
    }
    if (py::len(interrupts)) {
        final_state[interrupt] = interrupts;
    }
    return final_state;
}

// ---------------------------------------------------------------------------------------------
// Per-node debug trace.

py::object truncate_repr(py::handle value) {
    py::str text = py::repr(value);
    // A repr of 130 characters becomes its first 120 plus "...", 123 in total; one of exactly 120
    // stays whole.
    if (PyUnicode_GetLength(text.ptr()) > kTruncateLen) {
        return py::str(text[py::slice(0, kTruncateLen, 1)]) + py::str("...");
    }
    return text;
}

py::object perf_counter() { return VP_IMPORT("time", "perf_counter")(); }

void emit_debug_trace(py::handle node, py::handle before, py::handle after, py::handle duration_ms) {
    std::string line = "[" + std::string(py::str(node)) + "] state_before=" + std::string(py::str(truncate_repr(before))) +
                       " state_after=" + std::string(py::str(truncate_repr(after))) +
                       " duration=" + std::string(py::str(duration_ms)) + "ms\n";
    // Python's stdout is looked up for each line, so output redirected in the meantime goes to the
    // new target. The flush makes a line appear as soon as its node is done.
    py::object out = VP_IMPORT("sys", "modules")["sys"].attr("stdout");
    out.attr("write")(line);
    out.attr("flush")();
}

// The state known before the first node runs. It serves as "before" for nodes whose input was not
// seen, and `handle_debug_trace_update` moves it forward.
py::object create_debug_trace_state(py::handle initial_state) {
    py::object prev = is_state_less(initial_state)
                          ? py::object(py::dict())
                          : VP_IMPORT("vorl_pipeline.utils.input_map", "shallow_dump")(initial_state);
    return VP_CACHED(module_attr("_DebugTraceState"))(py::arg("prev_values") = prev);
}

void handle_debug_trace_event(py::handle mode, py::handle payload, py::handle trace_state) {
    // Of the debug events, those of type "task" announce a node about to run. Others, such as task
    // results, are left out, as the end of a node is read from its update.
    if (!equals(mode, py::str("debug")) || !PyDict_Check(payload.ptr()) ||
        !equals(get_item(payload, VP_STR("type")), py::str("task"))) {
        return;
    }
    py::object task = get_item(payload, VP_STR("payload"));
    if (task.is_none()) {
        task = py::dict();
    }
    py::object name = task.attr("get")("name", "");
    if (!vp::truthy(name)) {
        return;
    }
    // The time is taken when the event arrives, so a duration runs from the start event to the
    // update event as this stream sees them.
    trace_state.attr("node_start_times")[name] = perf_counter();
    py::object input = task.attr("get")("input");
    // An absent or empty input is stored as an empty dict, so the node prints `{}` and does not
    // fall back to the running state.
    trace_state.attr("node_inputs")[name] = (!input.is_none() && vp::truthy(input)) ? input : py::object(py::dict());
}

void handle_debug_trace_update(py::handle self, py::handle payload, py::handle trace_state) {
    py::object log = fallback_log_var().attr("get")();
    // Updates come in several events, so the position in the names list goes on from where the
    // previous event stopped.
    size_t cursor = log.is_none() ? 0 : log.attr("traced").cast<size_t>();
    py::object start_times = trace_state.attr("node_start_times");
    py::object inputs = trace_state.attr("node_inputs");
    // A new object that can equal nothing stored, which tells "no input recorded" from a recorded
    // empty one.
    py::object missing = py::module_::import("builtins").attr("object")();
    py::object emit = self.attr("_emit_debug_trace");
    for (auto item : as_dict(payload)) {
        if (equals(item.first, py::str("__interrupt__"))) {
            continue;  // not a node
        }
        // Removed when read, so a node that runs again is timed from its new start.
        py::object start = start_times.attr("pop")(item.first, py::none());
        if (start.is_none()) {
            // With no start seen, now is taken as the start, and the line shows about 0 ms.
            start = perf_counter();
        }
        double elapsed = (perf_counter().cast<double>() - start.cast<double>()) * 1000.0;
        py::object before = inputs.attr("pop")(item.first, missing);
        if (before.is(missing)) {
            before = trace_state.attr("prev_values");
        }
        bool is_dict = PyDict_Check(item.second.ptr());
        py::object after = is_dict ? py::reinterpret_borrow<py::object>(item.second) : py::object(py::dict());
        // Cut to whole milliseconds: 12.9 prints as 12. Going through the method lets a subclass
        // send the line elsewhere.
        emit(reported_node(item.first, log, cursor), before, after, py::int_(static_cast<long long>(elapsed)));
        if (is_dict) {
            // Keeps a running picture of the state by replacing keys: `{"a": 1}` and then `{"a":
            // 2, "b": 3}` gives `{"a": 2, "b": 3}`. A new dict is assigned, so the one used for an
            // earlier "before" does not change.
            py::dict merged(as_dict(trace_state.attr("prev_values")).attr("copy")());
            merged.attr("update")(item.second);
            trace_state.attr("prev_values") = merged;
        }
    }
    if (!log.is_none()) {
        // Written back for the next event; without it, the first failed step's name would be given
        // out again.
        log.attr("traced") = py::int_(cursor);
    }
}

// Runs the graph as a stream and prints trace lines while it goes on. It returns the same kind of
// (mode, payload) list that `ainvoke` gives with several modes, so `process_execution_result`
// handles both. Arguments 1 to 5 are the app, the initial state, the configuration, the context
// and the modes.
Coro stream_with_debug_tracing(Args a) {
    py::object self = a[0];
    py::object modes = self.attr("_with_debug_trace_stream_modes")(a[5]);
    py::object trace_state = self.attr("_create_debug_trace_state")(a[2]);
    py::list events;
    py::object stream = a[1].attr("astream")(a[2], py::arg("config") = a[3], py::arg("context") = a[4],
                                            py::arg("stream_mode") = modes, py::arg("interrupt_before") = a[6],
                                            py::arg("interrupt_after") = a[7]);
    py::object it = vp::aiter(stream);
    py::str updates("updates");
    for (;;) {
        py::object next = vp::anext(it);
        py::object event = co_await next;
        if (event.is(vp::end_of_iteration())) {
            break;
        }
        py::tuple pair(event);
        // With a list of modes the stream yields pairs; anything else would be misread below, so
        // it stops the run.
        if (py::len(pair) != 2) {
            vp::raise(PyExc_ValueError, "expected a (mode, payload) stream event, got " + repr_of(event));
        }
        if (equals(pair[0], updates)) {
            self.attr("_handle_debug_trace_update")(pair[1], trace_state);
            events.append(event);  // step outputs and interrupts are read from these
            continue;
        }
        events.append(event);
        self.attr("_handle_debug_trace_event")(pair[0], pair[1], trace_state);
    }
    co_return events;
}

// ---------------------------------------------------------------------------------------------
// The graph run.

// The awaitable of one graph run: the plain invocation, the invocation with internal stream modes, or the
// debug-trace stream.
py::object start_graph_run(py::handle self, py::handle app, py::handle initial_state, py::handle flags,
                           py::handle runtime_context, py::handle tid, py::handle overrides, py::handle before,
                           py::handle after, py::handle include_outputs_from) {
    // The function builds and returns the awaitable without waiting for it. Both `invoke_impl` and
    // `execute_pipeline` await the result themselves.
    py::dict config = create_runnable_config(self, flags, tid, overrides);
    // An identity test with True, so 1 or "yes" does not turn the logs on. `invoke_impl` repeats
    // the same test when it reads the result, and the two must agree.
    bool debug_state = get_item(flags, VP_STR("debug_state")).is(py::bool_(true));
    bool wants_outputs = !include_outputs_from.is_none() && vp::truthy(include_outputs_from);
    bool tracing = vp::truthy(self.attr("_debug_tracing_enabled"));
    py::object ainvoke = app.attr("ainvoke");
    // The cheap path: with nothing extra requested, the graph hands back the final state and no
    // event list is built.
    if (!debug_state && !wants_outputs && !tracing) {
        return ainvoke(initial_state, py::arg("config") = config, py::arg("context") = runtime_context,
                       py::arg("interrupt_before") = before, py::arg("interrupt_after") = after);
    }
    const py::object &stream_mode = VP_IMPORT("vorl_pipeline.constants", "StreamMode");
    py::list modes;
    // Needed in each of the cases below, as the final state is taken from the last "values" event.
    modes.append(stream_mode.attr("VALUES"));
    if (debug_state) {
        modes.append(stream_mode.attr("DEBUG"));
    }
    modes.append(stream_mode.attr("UPDATES"));  // interrupts arrive as updates; step outputs too
    if (tracing) {
        // The method adds the modes that the trace needs, so they are not listed here.
        return self.attr("_stream_with_debug_tracing")(app, initial_state, config, runtime_context, modes,
                                                        py::arg("interrupt_before") = before,
                                                        py::arg("interrupt_after") = after);
    }
    return ainvoke(initial_state, py::arg("config") = config, py::arg("context") = runtime_context,
                   py::arg("stream_mode") = modes, py::arg("interrupt_before") = before,
                   py::arg("interrupt_after") = after);
}

// The same run without span, fallback log or result processing. The ten arguments follow the order
// of the registered signature, starting with the pipeline.
Coro execute_pipeline(Args a) {
    py::object run = start_graph_run(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
    co_return co_await run;
}

// ---------------------------------------------------------------------------------------------
// Span attributes and error classification.

void set_pipeline_span_attributes(py::handle self, py::handle span, py::handle name, py::handle initial_state,
                                  py::handle tid, py::handle trace_attributes) {
    // A span that records nothing would drop the attributes, so the work of dumping the state for
    // its keys is saved.
    if (!vp::truthy(span.attr("is_recording")())) {
        return;
    }
    py::object set = span.attr("set_attribute");
    if (!trace_attributes.is_none()) {
        // The caller's attributes go first, so the pipeline's own values below win when a name is
        // used twice.
        for (auto item : as_dict(trace_attributes)) {
            set(item.first, item.second);
        }
    }
    const py::object &keys = TRACING("SpanAttributes");
    set(keys.attr("PIPELINE_NAME"), name);
    set(keys.attr("PIPELINE_STEP_COUNT"), py::int_(py::len(self.attr("steps"))));
    set(keys.attr("PIPELINE_RECURSION_LIMIT"), self.attr("recursion_limit"));
    set(keys.attr("THREAD_ID"), tid);
    set(keys.attr("INPUT_STATE_KEYS"), self.attr("_get_state_keys")(initial_state));
}

// The (category, message) entry of the error map for `error`, or None.
py::object error_map_entry(py::handle error) {
    // The first matching class wins, so the order in which the map was filled counts when an error
    // belongs to two of them.
    for (py::handle item : VP_CACHED(module_attr("_ERROR_MAP")).attr("items")()) {
        if (is_instance(error, item[py::int_(0)])) {
            return item[py::int_(1)];
        }
    }
    return py::none();
}

// Marks the span as failed and returns; raising is left to the caller. An error outside the map
// counts as generic.
py::object handle_execution_error(Args &a) {
    py::object entry = error_map_entry(a[2]);
    py::object category = entry.is_none() ? TRACING("ErrorCategory").attr("GENERIC") : py::object(entry[py::int_(0)]);
    TRACING("set_span_error")(a[1], a[2], category);
    return py::none();
}

// The category message followed by the error's own text, once.
std::string categorized_message(py::handle entry, py::handle error) {
    std::string prefix = py::str(entry[py::int_(1)]);
    std::string text = vp::safe_str(error);
    // A nested pipeline may have added the same text already, and it should not pile up. A timeout
    // with the text "after 10s" becomes "Pipeline execution timed out: after 10s"; a text that
    // starts with the category message stays; an empty one gives the category message alone.
    if (text.rfind(prefix, 0) == 0) {
        return text;
    }
    return text.empty() ? prefix : prefix + ": " + text;
}

// Raises what a failure of a run becomes for the caller (`error` itself when it passes unchanged).
[[noreturn]] void raise_run_failure(py::handle self, py::handle span, const py::object &error) {
    // Interrupts and the like are no failures, so they pass without marking the span. Cancellation
    // also counts as control flow, but it goes on to the handling below to be recorded.
    if (vp::is_control_flow(error) && !is_instance(error, cancelled_error())) {
        vp::raise_instance(error);  // interrupts, parent commands, interpreter exits
    }
    bool cancelled = is_instance(error, cancelled_error());
    bool coded = is_instance(error, base_error());
    bool invoker = is_instance(error, invoker_error());
    bool timeout = is_instance(error, PyExc_TimeoutError);
    if (cancelled || coded || invoker || timeout) {
        self.attr("_handle_execution_error")(span, error);
        // These two are raised anew as a PipelineRuntimeError with the same message and debug
        // information, and the original becomes the cause. A PipelineTypeError from inside a run
        // thus reaches the caller as a runtime error.
        if (is_instance(error, PIPE_ERROR("PipelineRuntimeError")) || is_instance(error, PIPE_ERROR("PipelineTypeError"))) {
            py::object replacement = PIPE_ERROR("PipelineRuntimeError")(
                error.attr("message"), py::arg("debug_info") = error.attr("debug_info"));
            vp::raise_instance(replacement, error);
        }
        // Other coded errors already say what went wrong and pass unchanged. This has to come
        // before the map lookup, as they need not have an entry there.
        if (coded) {
            vp::raise_instance(error);
        }
        // What is left is a cancellation, an invoker error or a timeout. All three classes are
        // keys of the map, so the entry is not None; a further class in the condition above needs
        // an entry too.
        py::object entry = error_map_entry(error);
        std::string message = categorized_message(entry, error);
        if (cancelled) {
            // Passing the same exception on avoids a longer chain of causes at each nesting level.
            if (message == vp::safe_str(error)) {
                vp::raise_instance(error);  // already carries the category message
            }
            vp::raise_instance(cancelled_error()(message), error);
        }
        vp::raise_instance(PIPE_ERROR("PipelineRuntimeError")(message), error);
    }
    // The graph library's own cancellation type becomes asyncio's, so code that awaits the
    // pipeline sees an ordinary cancellation.
    if (is_instance(error, node_cancelled_error())) {
        self.attr("_handle_execution_error")(span, error);
        vp::raise_instance(cancelled_error()(py::str(error)), error);
    }
    // Remaining ordinary exceptions, such as a ValueError from a step, get the generic message.
    // Their own text is found on the cause.
    if (!vp::is_base_only(error)) {
        self.attr("_handle_execution_error")(span, error);
        vp::raise_from(PIPE_ERROR("PipelineRuntimeError"), kGenericFailure, error);
    }
    // Exceptions that the test above counts as base-only are neither wrapped nor recorded.
    vp::raise_instance(error);
}

void mark_span_success(py::handle self, py::handle span, py::handle final_state, bool via_method) {
    if (vp::truthy(span.attr("is_recording")())) {
        // The two sources differ in who may change them: the method can be overridden in a
        // subclass, the tracing helper cannot. The early return uses the helper, the two run paths
        // use the method.
        py::object keys = via_method ? self.attr("_get_state_keys")(final_state) : TRACING("get_state_keys")(final_state);
        span.attr("set_attribute")(TRACING("SpanAttributes").attr("OUTPUT_STATE_KEYS"), keys);
    }
    span.attr("set_status")(status_ok());
}

// ---------------------------------------------------------------------------------------------
// Invocation.

Coro invoke(Args a) {
    // The public entry. It wraps the run in the content-capture setting and sends it through the
    // cache when there is one, otherwise straight to `_invoke_impl`. Values used after an await
    // are kept in `vp::Local` variables.
    vp::Local self = a[0];
    vp::Local cache_wrapper = self.attr("_cache_wrapper");
    if (!cache_wrapper.is_none()) {
        // Checked before anything is opened. The cached call below takes no interrupt points, so
        // they could not be honoured.
        if (vp::truthy(a[5]) || vp::truthy(a[6])) {
            refuse("Pipeline caching is inherently incompatible with runtime interrupts. Do not pass `interrupt_before` "
                   "or `interrupt_after` to invoke() while pipeline caching is enabled.");
        }
        if (vp::truthy(a[8])) {
            warn(self, "trace_attributes is ignored when pipeline caching is enabled: cache hits skip span creation "
                       "entirely, and including it in the cached call would fragment the cache key per invocation.");
        }
    }
    vp::Local settings = vp::truthy(a[9]) ? a[9] : py::object(py::dict());
    Scope capture;
    // Covers the cached path as well, and stays in force until `leave` below.
    capture.enter(VP_IMPORT("vorl_core", "capture_content")(settings));
    vp::Local result, error;
    try {
        if (!cache_wrapper.is_none()) {
            // The points refused above and the trace attributes reported as ignored are not passed
            // on, which keeps them out of the cached call's arguments.
            py::object run = cache_wrapper(a[1], a[2], py::arg("thread_id") = a[3], py::arg("context") = a[4],
                                           py::arg("include_outputs_from") = a[7]);
            result = co_await run;
        } else {
            py::object run = self.attr("_invoke_impl")(
                a[1], a[2], a[3], py::arg("context") = a[4], py::arg("interrupt_before") = a[5],
                py::arg("interrupt_after") = a[6], py::arg("include_outputs_from") = a[7],
                py::arg("trace_attributes") = a[8]);
            result = co_await run;
        }
    } catch (py::error_already_set &e) {
        // The error is stored and not handled here, so that the scope is left in one place for
        // success and failure alike.
        error = e.value();
    }
    // The context manager swallowed the error, so as after a `with` block the call goes on, and
    // the result is None.
    if (capture.leave(error)) {
        error = py::object();
        result = py::none();
    }
    if (error) {
        vp::raise_instance(error);
    }
    co_return result;
}

// The invocation span and, for a public invocation, the trace-attribute context inside it; opened and left
// around code that awaits.
class InvocationScope {
public:
    // Opens the span first and the attribute context inside it. Only a null handle leaves the
    // inner context out; Python's None still opens it. The nested fast path passes a null handle.
    py::object open(const std::string &pipeline_name, const py::object &trace_attributes) {
        py::object span = span_.enter(TRACING("get_tracer")().attr("start_as_current_span")("pipeline.invoke." + pipeline_name));
        if (trace_attributes) {
            try {
                attributes_.enter(TRACING("trace_attributes_context")(trace_attributes));
                // Set after the inner context was entered, so `close` does not leave one that
                // failed to open.
                has_attributes_ = true;
            } catch (py::error_already_set &e) {
                py::object error = e.value();
                // The span is already open, and the caller will not reach `close` when this
                // throws, so it is closed here. The original error goes on even if the span would
                // suppress it.
                span_.leave(error);
                throw;
            }
        }
        return span;
    }
    // Leaves both scopes in reverse order, then raises the error they did not suppress.
    void close(py::object error) {
        if (has_attributes_) {
            try {
                // An error raised while leaving the inner context replaces the first one and is
                // then shown to the span, as with nested `with` blocks.
                if (attributes_.leave(error)) {
                    error = py::object();
                }
            } catch (py::error_already_set &e) {
                error = e.value();
            }
        }
        if (span_.leave(error)) {
            error = py::object();
        }
        if (error) {
            // Raised once both scopes are closed. A null error means success, and the function
            // simply returns.
            vp::raise_instance(error);
        }
    }

private:
    Scope span_, attributes_;
    bool has_attributes_ = false;
};

// One uncached run. Arguments are checked and the thread is chosen first, then the span is opened,
// the graph is run and its events are turned into the final state. Two levels of error handling
// keep failures of the run, which are classified, apart from failures of the preparation, which
// pass unchanged.
Coro invoke_impl(Args a) {
    vp::Local self = a[0], initial_state = a[1], include_outputs_from = a[7];
    std::string name = pipeline_name(self);
    // An interrupt needs somewhere to keep the paused state. The saver created here lives in
    // memory, so a paused run is lost with the process. It stays on the pipeline for later calls.
    if ((vp::truthy(a[5]) || vp::truthy(a[6])) && !vp::truthy(self.attr("checkpointer"))) {
        self.attr("checkpointer") = VP_IMPORT("langgraph.checkpoint.memory", "InMemorySaver")();
        warn(self, "No checkpointer provided but per-invocation interrupt features are in use. Auto-created an "
                   "InMemorySaver. For production, provide your own persistent checkpointer.");
        // The stored answer was worked out without a checkpointer, and having one rules out the
        // nested fast path. The graph is built again for the same reason, before the app is
        // compiled below.
        self.attr("_subgraph_eligibility") = py::none();
        self.attr("build_graph")();
    }
    // These steps run before the span opens, so a wrong configuration or thread id raises as it is
    // and leaves no span behind.
    self.attr("_validate_config")(a[2]);
    vp::Local parts = self.attr("_separate_config_and_context")(a[2], a[4]);
    vp::Local flags = parts.attr("config_flags");
    vp::Local tid = self.attr("_resolve_effective_thread_id")(a[2], flags, a[3]);
    vp::Local attributes = VP_IMPORT("vorl_inference", "validate_trace_attributes")(a[8], self.attr("_logger"));

    InvocationScope scope;
    vp::Local span = scope.open(name, attributes);
    vp::Local final_state, error;
    try {
        self.attr("_set_pipeline_span_attributes")(span, py::str(name), initial_state, tid, attributes);
        // With no steps, neither the app nor the requested step names are looked at; the input
        // itself is the result.
        if (py::len(self.attr("steps")) == 0) {
            warn(self, "Pipeline has no steps, returning initial state unchanged.");
            final_state = self.attr("_handle_early_return")(initial_state);
            mark_span_success(self, span, final_state, false);
        } else {
            vp::Local app = self.attr("_ensure_app_compiled")();
            if (vp::truthy(include_outputs_from)) {
                // Inside the outer try but outside the inner one: an unknown name reaches the
                // caller as a PipelineKeyError and is not turned into a run failure.
                self.attr("_validate_include_outputs_from")(initial_state, include_outputs_from, app);
            }
            vp::Local before = run_interrupt_points(self, self.attr("interrupt_before"), a[5]);
            vp::Local after = run_interrupt_points(self, self.attr("interrupt_after"), a[6]);
            // Set before the run starts, because the tasks of the graph copy the context when they
            // are created. A nested invocation gets its own log, and the token brings back the
            // outer one.
            vp::Local token = fallback_log_var().attr("set")(new_fallback_log());
            vp::Local run_error;
            try {
                py::object run = start_graph_run(self, app, initial_state, flags, parts.attr("runtime_context"), tid,
                                                 parts.attr("runnable_config_overrides"), before, after,
                                                 include_outputs_from);
                py::object raw = co_await run;
                bool debug_state = get_item(flags, VP_STR("debug_state")).is(py::bool_(true));
                final_state = self.attr("_process_execution_result")(raw, py::bool_(debug_state), include_outputs_from);
                mark_span_success(self, span, final_state, true);
            } catch (py::error_already_set &e) {
                // Kept until the log variable has been reset, so that the reset happens on both
                // ways out.
                run_error = e.value();
            }
            fallback_log_var().attr("reset")(token);
            if (run_error) {
                // Throws the error the caller is to see. The outer handler catches it, so both
                // scopes are closed before it leaves.
                raise_run_failure(self, span, run_error);
            }
        }
    } catch (py::error_already_set &e) {
        error = e.value();
    }
    scope.close(error);
    co_return final_state;
}

// ---------------------------------------------------------------------------------------------
// Pipeline fallback.

// The exceptions reached from `exception` through explicit causes, each once, in order.
std::vector<py::object> cause_chain(py::handle exception) {
    std::vector<py::object> chain;
    // Remembers the address of each exception visited, so a chain that loops back on itself ends.
    // The vector holds references, so an address cannot be reused while the walk goes on.
    py::set seen;
    py::object current = py::reinterpret_borrow<py::object>(exception);
    while (!current.is_none()) {
        py::int_ identity(reinterpret_cast<std::uintptr_t>(current.ptr()));
        if (seen.contains(identity)) {
            break;
        }
        seen.add(identity);
        chain.push_back(current);
        // Follows `raise ... from` and not the implicit context: an error that merely came up
        // while another was handled is not counted. For A from B from C the result is A, B, C.
        current = py::getattr(current, "__cause__", py::none());
    }
    return chain;
}

// Tells whether the pipeline's fallback should handle a failure. The whole chain of causes counts,
// so with ValueError in `catch` a wrapped ValueError matches as well.
bool matches_catch_filter(py::handle self, py::handle exception) {
    std::vector<py::object> chain = cause_chain(exception);
    for (const py::object &link : chain) {
        // Checked over the full chain before any class is compared, so a broad `catch` entry
        // cannot win over a cancellation deeper down.
        if (is_instance(link, cancelled_error()) || is_instance(link, node_cancelled_error())) {
            return false;  // a cancellation is never recovered from
        }
    }
    py::object catch_classes = self.attr("catch");
    for (const py::object &link : chain) {
        if (is_instance(link, catch_classes)) {
            return true;
        }
    }
    return false;
}

// After the fallback stands in for `node`, the run goes on where the node's edges lead: plain successors through
// the returned command, joins through the barrier the node would have written.
py::list resume_after_fallback(py::handle self, py::handle node, py::handle config) {
    py::list successors;
    py::object graph = self.attr("_graph");
    // Without a graph there is nothing to follow, and the empty list lets the command name no
    // successor.
    if (graph.is_none()) {
        return successors;
    }
    const py::object &end = VP_IMPORT("langgraph.graph", "END");
    for (py::handle edge : graph.attr("edges")) {
        // Edges are (start, end) pairs. The end marker is left out, as it is no node to go to: a
        // node leading just to the end gives an empty list.
        if (equals(edge[py::int_(0)], node) && !equals(edge[py::int_(1)], end)) {
            successors.append(edge[py::int_(1)]);
        }
    }
    py::list barrier_writes;
    // A waiting edge joins several start nodes: (("a", "b"), "c") runs "c" after both. Naming "c"
    // as a successor would start it without waiting for the other branch.
    for (py::handle edge : graph.attr("waiting_edges")) {
        py::object starts = edge[py::int_(0)];
        if (has_key(starts, node) && !equals(edge[py::int_(1)], end)) {
            // Must match the channel name the graph library builds for the same edge, here
            // "join:a+b:c". The names are joined in the order the edge holds them.
            std::string channel = "join:" + std::string(py::str(py::str("+").attr("join")(starts))) + ":" +
                                  std::string(py::str(edge[py::int_(1)]));
            // Writing the failed node's own name marks that one as arrived, as if it had finished
            // normally.
            barrier_writes.append(VP_IMPORT("langgraph.pregel._write", "ChannelWriteEntry")(channel, node));
        }
    }
    // The write goes through the configuration of the running task, so it cannot be made without
    // one.
    if (py::len(barrier_writes) && !config.is_none()) {
        VP_IMPORT("langgraph.pregel._write", "ChannelWrite").attr("do_write")(config, barrier_writes);
    }
    return successors;
}

// The handler node of the graph. It decides whether the failure may be recovered from, runs the
// fallback step on the node's state, and returns a command with the update and the nodes that come
// next. A failure of the fallback step itself is not caught here.
Coro pipeline_error_handler(Args a) {
    py::object self = a[0], fallback_step = a[1], state = a[2], error = a[3], config = a[4];
    // `error` is the graph's record of the failure, holding the exception in `error` and the
    // failed node's name in `node`.
    py::object exception = error.is_none() ? py::object(py::none()) : py::getattr(error, "error", py::none());
    if (!vp::truthy(error) || exception.is_none() || !vp::truthy(exception)) {
        refuse("Pipeline error handler invoked without an explicit error. Pass the error to the handler and retry.");
    }
    if (!vp::truthy(self.attr("_matches_catch_filter")(exception))) {
        // Not covered by `catch`, so the original exception goes on and is classified in
        // `raise_run_failure`.
        vp::raise_instance(exception);
    }
    py::object runtime = VP_IMPORT("langgraph.runtime", "Runtime")();
    py::object run = VP_IMPORT("vorl_pipeline.utils.step_execution", "execute_step_direct")(fallback_step, state,
                                                                                          runtime, config);
    py::object update = co_await run;
    py::object node = error.attr("node");
    py::object log = fallback_log_var().attr("get")();
    if (!log.is_none()) {
        // Added after the fallback has succeeded, so names and handler updates stay one to one.
        // `reported_node` depends on that.
        log.attr("names").attr("append")(node);
    }
    py::list successors = resume_after_fallback(self, node, config);
    co_return command_type()(py::arg("update") = update, py::arg("goto") = successors);
}

// ---------------------------------------------------------------------------------------------
// Checkpoint state operations.

void ensure_checkpointer(py::handle self, const std::string &feature) {
    // `feature` is the name of the method called, shown in the message. The operations below run
    // this check before they look at the thread id or compile the app.
    if (self.attr("checkpointer").is_none()) {
        refuse("No checkpointer is attached to this pipeline. Provide a checkpointer to enable " + feature + ".");
    }
}

Coro get_state(Args a) {
    py::object self = a[0];
    self.attr("_ensure_checkpointer")("get_state");
    py::object config = self.attr("_create_thread_config")(a[1]);
    py::object app = self.attr("_ensure_app_compiled")();
    py::object run = app.attr("aget_state")(config);
    co_return co_await run;
}

Coro update_state(Args a) {
    py::object self = a[0];
    self.attr("_ensure_checkpointer")("update_state");
    py::object config = self.attr("_create_thread_config")(a[1]);
    py::object app = self.attr("_ensure_app_compiled")();
    py::object run = app.attr("aupdate_state")(config, py::arg("values") = a[2], py::arg("as_node") = a[3],
                                               py::arg("task_id") = a[4]);
    py::object written = co_await run;
    // What the graph library returns contains internal keys; stripped of them, the configuration
    // can go into `invoke`.
    co_return public_run_config(written);
}

// A resumed run is an ordinary `invoke` whose input is a command in place of a state, so
// validation, spans and error handling are the same.
Coro resume(Args a) {
    py::object self = a[0];
    self.attr("_ensure_checkpointer")("resume");
    // The configuration is built just to get the id checked and trimmed; `invoke` builds its own
    // from it.
    py::object tid = self.attr("_create_thread_config")(a[1])["configurable"]["thread_id"];
    py::object run = self.attr("invoke")(command_type()(py::arg("resume") = a[2]), py::arg("config") = a[3],
                                         py::arg("thread_id") = tid, py::arg("context") = a[4],
                                         py::arg("interrupt_before") = a[5], py::arg("interrupt_after") = a[6]);
    co_return co_await run;
}

// Not a coroutine: it hands back the library's asynchronous iterator, and the snapshots are read
// when the caller loops over it.
py::object get_state_history(Args &a) {
    py::object self = a[0];
    self.attr("_ensure_checkpointer")("get_state_history");
    py::object config = self.attr("_create_thread_config")(a[1]);
    // The comparison gives 1 for a limit of zero or less and -1 when it fails, as with a text.
    // Both enter the block, and the pending exception tells them apart. None means no limit.
    if (!a[2].is_none() && PyObject_RichCompareBool(a[2].ptr(), py::int_(0).ptr(), Py_LE) != 0) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        refuse("Limit must be a positive integer. Pass a limit greater than zero and retry.");
    }
    py::object app = self.attr("_ensure_app_compiled")();
    return app.attr("aget_state_history")(config, py::arg("filter") = a[3], py::arg("before") = a[4],
                                          py::arg("limit") = a[2]);
}

py::object fork_from(Args &a) {
    py::object self = a[0];
    // Has its own check because its message differs from the shared one.
    if (self.attr("checkpointer").is_none()) {
        refuse("Cannot fork_from without a checkpointer. Please provide a checkpointer when initializing the pipeline.");
    }
    py::dict configurable;
    configurable["thread_id"] = required_thread_id(a[1]);
    // Naming a checkpoint makes the write start from that past state and not from the thread's
    // newest one.
    configurable["checkpoint_id"] = a[2];
    configurable["checkpoint_ns"] = a[4];
    py::dict config;
    config["configurable"] = configurable;
    py::object app = self.attr("_ensure_app_compiled")();
    // Uses the synchronous form of the write, so unlike `update_state` this method is not awaited.
    return public_run_config(app.attr("update_state")(config, py::arg("values") = a[3], py::arg("as_node") = a[5]));
}

// ---------------------------------------------------------------------------------------------
// Nested fast-path eligibility.

py::object resolved_state_schema(py::handle self) { return self.attr("_resolve_graph_schemas")()[py::int_(0)]; }

// Looks at the annotation and, through its arguments, at whatever is nested in it:
// `list[Annotated[int, f]]` is true, `Optional[int]` is false. The recursion ends at types without
// arguments.
bool has_annotated_metadata(py::handle annotation) {
    if (VP_IMPORT("typing", "get_origin")(annotation).is(VP_IMPORT("typing", "Annotated"))) {
        return true;
    }
    for (py::handle arg : VP_IMPORT("typing", "get_args")(annotation)) {
        if (has_annotated_metadata(arg)) {
            return true;
        }
    }
    return false;
}

// The resolved annotations of `schema`, or None when they cannot be resolved.
py::object resolved_annotations(py::handle schema) {
    try {
        return VP_IMPORT("typing", "get_type_hints")(schema, py::arg("include_extras") = true);
    } catch (py::error_already_set &e) {
        // A NameError comes from a forward reference that cannot be found. Both cases mean
        // "unknown" and lead to the ordinary graph run; other errors are real failures and go on.
        if (e.matches(PyExc_NameError) || e.matches(PyExc_TypeError)) {
            return py::none();
        }
        throw;
    }
}

// The fast path keeps the state in one plain dict. It therefore asks for a TypedDict state with no
// separate input, output or context type, and without Annotated fields, whose metadata may carry a
// reducer for the graph to apply.
bool has_plain_subgraph_state(py::handle self) {
    py::object schema = resolved_state_schema(self);
    if (!vp::truthy(VP_IMPORT("vorl_pipeline.utils.typing_compat", "is_typeddict")(schema))) {
        return false;
    }
    for (const char *field : {"_input_type", "_output_type", "_context_schema"}) {
        if (!self.attr(field).is_none()) {
            return false;
        }
    }
    py::object hints = resolved_annotations(schema);
    if (hints.is_none()) {
        return false;
    }
    for (py::handle annotation : hints.attr("values")()) {
        if (has_annotated_metadata(annotation)) {
            return false;
        }
    }
    return true;
}

bool parameter_accepts_config(py::handle signature) {
    const py::object &parameter = VP_IMPORT("inspect", "Parameter");
    for (py::handle p : signature.attr("parameters").attr("values")()) {
        // The parameter must be named "config" and accept a positional argument. A keyword-only
        // one, or a catch-all such as `**kwargs`, does not count.
        if (equals(p.attr("name"), py::str("config")) &&
            (p.attr("kind").is(parameter.attr("POSITIONAL_ONLY")) ||
             p.attr("kind").is(parameter.attr("POSITIONAL_OR_KEYWORD")))) {
            return true;
        }
    }
    return false;
}

bool step_supports_direct_execution(py::handle self, py::handle step) {
    // Excluded steps are filtered out before the fast path runs, so they cannot stand in its way.
    if (vp::truthy(step.attr("is_excluded"))) {
        return true;
    }
    for (const char *entry : {"execute", "execute_direct"}) {
        py::object signature;
        try {
            signature = VP_IMPORT("inspect", "signature")(step.attr(entry));
        } catch (py::error_already_set &e) {
            // `inspect.signature` raises these for callables it cannot describe. Unknown
            // parameters count as unsupported.
            if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) {
                return false;
            }
            throw;
        }
        if (!vp::truthy(self.attr("_parameter_accepts_config")(signature))) {
            return false;
        }
    }
    // The policy is carried out by the graph around a node, and the fast path has no nodes.
    if (!step.attr("retry_policy").is_none()) {
        return false;
    }
    const py::object &goto_step = VP_CACHED(vp::import_if_built("vorl_pipeline.steps.goto_step", "GoToStep"));
    const py::object &terminator = VP_CACHED(vp::import_if_built("vorl_pipeline.steps.terminator_step", "TerminatorStep"));
    const py::object &while_do = VP_CACHED(vp::import_if_built("vorl_pipeline.steps.while_do_step", "WhileDoStep"));
    // The fast path goes through the steps in list order, which leaves no room for steps that
    // change where the run continues or repeat part of it. `is_instance` treats None as no match,
    // so a class that could not be imported rules nothing out.
    if (is_instance(step, goto_step) || is_instance(step, terminator) || is_instance(step, while_do)) {
        return false;
    }
    const py::object &parallel = VP_CACHED(vp::import_if_built("vorl_pipeline.steps.parallel_step", "ParallelStep"));
    // A parallel step with `squash` off is left to the graph.
    if (is_instance(step, parallel) && !vp::truthy(step.attr("squash"))) {
        return false;
    }
    const py::object &composite = VP_CACHED(vp::import_if_built("vorl_pipeline.steps.composite_step", "BaseCompositeStep"));
    const py::object &subgraph = VP_CACHED(vp::import_if_built("vorl_pipeline.steps.subgraph_step", "SubgraphStep"));
    // One unsuitable child rules out the whole composite. The question goes through the Python
    // method, so nested composites are examined to the bottom. A subgraph step's children are not
    // looked at here.
    if (is_instance(step, composite) && !is_instance(step, subgraph)) {
        for (py::handle child : step.attr("_get_child_steps")()) {
            if (!vp::truthy(self.attr("_step_supports_direct_subgraph_execution")(child))) {
                return false;
            }
        }
    }
    return true;
}

bool steps_support_direct_execution(py::handle self) {
    for (py::handle step : self.attr("steps")) {
        if (!vp::truthy(self.attr("_step_supports_direct_subgraph_execution")(step))) {
            return false;
        }
    }
    return true;
}

bool supports_subgraph_fast_path(py::handle self) {
    // A stored answer is used until someone sets the record to None. Code that changes one of the
    // conditions below has to do that, as the tracing switches and the automatic checkpointer do.
    py::object record = self.attr("_subgraph_eligibility");
    if (!record.is_none()) {
        return vp::truthy(record.attr("eligible"));
    }
    py::object steps = self.attr("steps");
    // Every condition must hold, since the fast path skips what the graph and `invoke` would
    // supply: caching, checkpoints, interrupts, traces and the fallback. An empty pipeline also
    // takes the ordinary way, where the early return deals with it.
    return py::len(steps) > 0 && vp::truthy(self.attr("_has_plain_subgraph_state")()) &&
           vp::truthy(self.attr("_steps_support_direct_subgraph_execution")()) &&
           self.attr("_cache_wrapper").is_none() && self.attr("checkpointer").is_none() &&
           !vp::truthy(self.attr("interrupt_before")) && !vp::truthy(self.attr("interrupt_after")) &&
           !vp::truthy(VP_IMPORT("vorl_pipeline.utils.step_execution", "has_interrupt_step")(steps)) &&
           !vp::truthy(self.attr("_debug_tracing_enabled")) && self.attr("fallback").is_none();
}

py::object build_subgraph_eligibility(Args &a) {
    py::object self = a[0];
    // Cleared first, or the method called next would just repeat the stored answer.
    self.attr("_subgraph_eligibility") = py::none();
    bool eligible = vp::truthy(self.attr("_supports_subgraph_fast_path")());
    py::object keys = py::none();
    if (eligible) {
        // the keys the graph run keeps: those of the resolved (possibly inferred) state schema
        keys = py::frozenset(resolved_annotations(resolved_state_schema(self)));
    }
    // The record cannot be changed once made, so a new answer means a new record. The keys stay
    // None when the pipeline is not eligible.
    self.attr("_subgraph_eligibility") = module_attr("_SubgraphEligibility")(py::bool_(eligible), keys);
    return py::none();
}

// Keeps the record consistent: (True, None) is refused, since the fast path filters the state by
// these keys, while (False, None) is the normal form of "not eligible".
py::object subgraph_eligibility_post_init(Args &a) {
    if (vp::truthy(a[0].attr("eligible")) && a[0].attr("state_keys").is_none()) {
        refuse("state_keys must be provided when eligible is True. Pass state_keys or set eligible to False.");
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Nested invocation.

// The thread a nested pipeline that goes through `invoke` runs on: its own, derived from the parent's, so it
// never writes into the parent's checkpoint history.
py::object nested_thread_id(py::handle self, py::handle parent_thread_id) {
    py::object parent = checked_thread_id(parent_thread_id);
    // No parent thread stays None, and `invoke` then makes up a new id.
    if (parent.is_none()) {
        return parent;
    }
    py::object step_name = py::none();
    try {
        // Inside a running node the library's configuration names that node, which tells two
        // nested pipelines in one parent apart.
        py::object metadata = VP_IMPORT("langgraph.config", "get_config")().attr("get")("metadata");
        if (!metadata.is_none()) {
            step_name = get_item(metadata, VP_STR("langgraph_node"));
        }
    } catch (py::error_already_set &e) {
        // Raised when there is no running graph around the call. The pipeline's own name is then
        // used.
        if (!e.matches(PyExc_RuntimeError)) {
            throw;
        }
    }
    std::string suffix = vp::truthy(step_name) ? std::string(py::str(step_name)) : pipeline_name(self);
    // Parent "t1" and node "enrich" give "t1:enrich", the same for each run of that node, so its
    // checkpoints are found again.
    return py::str(std::string(py::str(parent)) + ":" + suffix);
}

// Runs this pipeline as a step of another. An eligible one executes its steps directly on a plain
// dict, without compiling or running a graph; others go through `invoke` on a derived thread. Both
// ways open an invocation span and convert errors by the same rules.
Coro invoke_as_subgraph(Args a) {
    py::object self = a[0], initial_state = a[1], context = a[2], thread_id = a[3];
    py::object record = self.attr("_subgraph_eligibility");
    // The answer is worked out on first use and kept for later calls.
    if (record.is_none()) {
        self.attr("_build_subgraph_eligibility")();
        record = self.attr("_subgraph_eligibility");
    }
    py::object attributes = TRACING("get_trace_attributes")();
    if (record.is_none() || !vp::truthy(record.attr("eligible")) || record.attr("state_keys").is_none()) {
        py::object run = self.attr("invoke")(initial_state, py::arg("context") = context,
                                             py::arg("thread_id") = nested_thread_id(self, thread_id),
                                             py::arg("trace_attributes") = attributes);
        co_return co_await run;
    }
    std::string name = pipeline_name(self);
    py::object tid = checked_thread_id(thread_id);
    // The fast path writes no checkpoints, so it keeps the parent's id as it is, and the id serves
    // the step configuration and the span. A missing one is replaced by a random id.
    if (tid.is_none()) {
        tid = new_uuid_text();
    }
    py::object runtime_context = (!context.is_none() && vp::truthy(context)) ? context : py::object(py::dict());
    py::object config = self.attr("_create_runnable_config")(py::dict(), tid);
    py::object runtime = VP_IMPORT("langgraph.runtime", "Runtime")(py::arg("context") = runtime_context);

    InvocationScope scope;
    // No attribute context is opened: the attributes were read from the one already in force, and
    // are set on the new span below.
    py::object span = scope.open(name, py::object());
    py::dict state;
    py::object error;
    try {
        self.attr("_set_pipeline_span_attributes")(span, py::str(name), initial_state, tid, attributes);
        py::object run_error;
        try {
            py::set keys(record.attr("state_keys"));
            py::object view = VP_IMPORT("vorl_pipeline.utils.input_map", "shallow_dump")(initial_state);
            for (auto item : as_dict(view)) {
                // Fields of the parent that this pipeline does not declare are dropped, as its own
                // graph would not keep them either. The new dict also keeps the steps' updates out
                // of the parent's state, although the values themselves are shared.
                if (keys.contains(item.first)) {
                    state[item.first] = item.second;
                }
            }
            Scope keys_scope;
            // Makes the declared keys known to the step code for as long as the steps run.
            keys_scope.enter(VP_IMPORT("vorl_pipeline.utils.step_execution", "state_keys_context")(keys));
            py::object step_error;
            try {
                py::list steps;
                for (py::handle step : self.attr("steps")) {
                    // This filter is what allows `step_supports_direct_execution` to wave excluded
                    // steps through.
                    if (!vp::truthy(step.attr("is_excluded"))) {
                        steps.append(step);
                    }
                }
                // merges each update into `state` as a graph run would, keeping only the declared keys
                py::object run = VP_IMPORT("vorl_pipeline.utils.step_execution", "execute_sequential_steps")(
                    steps, state, runtime, config);
                // The return value is not needed, as the updates are already in `state`.
                co_await run;
            } catch (py::error_already_set &e) {
                step_error = e.value();
            }
            if (keys_scope.leave(step_error)) {
                step_error = py::object();
            }
            if (step_error) {
                // Thrown on after the key context is left, to be caught just below and classified
                // like the failure of a graph run.
                vp::raise_instance(step_error);
            }
            mark_span_success(self, span, state, true);
        } catch (py::error_already_set &e) {
            run_error = e.value();
        }
        if (run_error) {
            raise_run_failure(self, span, run_error);
        }
    } catch (py::error_already_set &e) {
        error = e.value();
    }
    // Closes the span on success and failure, and raises the error if there is one.
    scope.close(error);
    co_return state;
}

// ---------------------------------------------------------------------------------------------
// Module-level records and constants.

py::object dict_of(py::handle key_type, py::handle value_type) {
    // Builds the annotation `dict[K, V]` by subscripting the built-in type.
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type))[py::make_tuple(key_type, value_type)];
}

// Fills the Python module with the key sets, the error map and the record classes that the
// functions above read through `module_attr`. It must run before their first use, since they cache
// what they find.
void define_module_records(py::module_ module) {
    const py::object &config_keys = VP_IMPORT("vorl_pipeline.constants", "ConfigKeys");
    auto key_set = [&](std::initializer_list<const char *> members) {
        py::set keys;
        for (const char *member : members) {
            keys.add(config_keys.attr(member));
        }
        return keys;
    };
    py::set configurable = key_set({"DEBUG_STATE", "THREAD_ID"});
    py::set runnable = key_set({"CALLBACKS", "MAX_CONCURRENCY", "METADATA", "RECURSION_LIMIT", "RUN_ID", "RUN_NAME", "TAGS"});
    py::set ignored = key_set({"CONFIGURABLE"});
    // The ignored set is made from the two others, so a key added to one of them stops counting as
    // runtime context without a further change.
    ignored.attr("update")(configurable);
    ignored.attr("update")(runnable);
    module.attr("_CONFIGURABLE_CONFIG_KEYS") = py::frozenset(configurable);
    module.attr("_RUNNABLE_CONFIG_KEYS") = py::frozenset(runnable);
    module.attr("_IGNORED_CONFIG_KEYS") = py::frozenset(ignored);

    const py::object &category = TRACING("ErrorCategory");
    // Gives each class its span category and message. It must cover the uncoded classes that
    // `raise_run_failure` tests for, as the entry is read there without a check for None.
    py::dict error_map;
    error_map[invoker_error()] = py::make_tuple(category.attr("INVOKER_ERROR"), "LM invocation failed");
    error_map[py::handle(PyExc_TimeoutError)] = py::make_tuple(category.attr("TIMEOUT"), "Pipeline execution timed out");
    error_map[cancelled_error()] = py::make_tuple(category.attr("CANCELLED"), "Pipeline execution was cancelled");
    // A read-only view, so Python code that imports the map cannot change the classification.
    module.attr("_ERROR_MAP") = VP_IMPORT("types", "MappingProxyType")(error_map);
    module.attr("_TRUNCATE_LEN") = py::int_(kTruncateLen);

    py::handle str_type(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::handle float_type(reinterpret_cast<PyObject *>(&PyFloat_Type));
    const py::object &any = VP_IMPORT("typing", "Any");
    const py::object &create_model = VP_IMPORT("pydantic", "create_model");
    const py::object &field = VP_IMPORT("pydantic", "Field");
    py::object string_dict = dict_of(str_type, any);
    // An ellipsis in the place of the default makes a field required, so leaving out a part raises
    // when the record is built.
    module.attr("_InvocationConfigParts") =
        create_model("_InvocationConfigParts", py::arg("__module__") = kModule,
                     py::arg("config_flags") = py::make_tuple(string_dict, py::ellipsis()),
                     py::arg("runtime_context") = py::make_tuple(string_dict, py::ellipsis()),
                     py::arg("runnable_config_overrides") = py::make_tuple(string_dict, py::ellipsis()));
    // A factory gives each trace state its own dicts, so two runs do not mix their start times.
    py::object empty_factory = field(py::arg("default_factory") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type)));
    module.attr("_DebugTraceState") = create_model(
        "_DebugTraceState", py::arg("__module__") = kModule,
        py::arg("prev_values") = py::make_tuple(string_dict, py::ellipsis()),
        py::arg("node_start_times") = py::make_tuple(dict_of(str_type, float_type), empty_factory),
        py::arg("node_inputs") = py::make_tuple(string_dict, empty_factory));

    py::object frozenset_of_str = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyFrozenSet_Type))[str_type];
    py::list fields;
    fields.append(py::make_tuple("eligible", py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBool_Type))));
    // The default makes the keys optional, and the field has to follow `eligible`, which has none.
    // The combination is checked in `__post_init__`.
    fields.append(py::make_tuple("state_keys", VP_IMPORT("typing", "Optional")[frozenset_of_str],
                                 VP_IMPORT("dataclasses", "field")(py::arg("default") = py::none())));
    py::dict namespace_;
    // Has to be in the namespace given to `make_dataclass`, as the generated constructor calls
    // `__post_init__` just when the class has it at that point.
    namespace_["__post_init__"] = vp::make_function("__post_init__", "_SubgraphEligibility.__post_init__", kModule,
                                                    "self", subgraph_eligibility_post_init);
    module.attr("_SubgraphEligibility") = VP_IMPORT("dataclasses", "make_dataclass")(
        "_SubgraphEligibility", fields, py::arg("namespace") = namespace_, py::arg("frozen") = true,
        py::arg("slots") = true, py::arg("module") = kModule);
}

}  // namespace

// Registers the functions above as methods of the pipeline class. The parameters in a signature
// string decide the numbers under which a function reads its arguments, `self` being 0, so adding
// or moving a parameter means changing the indexes as well. Internal calls go through these Python
// names, which lets a subclass replace single steps.
void add_execution_members(vp::ClassBuilder &pipeline) {
    // Comes before the methods are added, so the records exist by the time one of them can be
    // called.
    define_module_records(py::module_::import(kModule));

    pipeline
        // run configuration and thread ids
        .def("_separate_config_and_context", "self, config, context",
             [](Args &a) { return separate_config_and_context(a[0], a[1], a[2]); })
        .def("_extract_config_flags", "self, config", [](Args &a) -> py::object { return extract_config_flags(a[1]); })
        .def("_extract_runnable_config_overrides", "self, config",
             [](Args &a) -> py::object { return extract_runnable_config_overrides(a[0], a[1]); })
        .def("_resolve_effective_thread_id", "self, config, config_flags, thread_id",
             [](Args &a) { return resolve_effective_thread_id(a[0], a[1], a[2], a[3]); })
        .def("_create_thread_config", "self, thread_id", create_thread_config)
        .def("_create_runnable_config", "self, config_flags, effective_thread_id, runnable_config_overrides=None",
             [](Args &a) -> py::object { return create_runnable_config(a[0], a[1], a[2], a[3]); })
        // run configuration validation
        .def("_validate_config", "self, config", validate_config)
        .def("_validate_runnable_config_overrides", "self, runnable_config", validate_runnable_config_overrides)
        .def("_validate_runnable_config_value", "self, runnable_config, key, value", validate_runnable_config_value)
        .def("_validate_runnable_metadata", "self, value", validate_runnable_metadata)
        .def("_validate_runnable_run_id", "self, value", validate_runnable_run_id)
        .def("_validate_positive_integer_runnable_config", "self, key, value", validate_positive_integer)
        .def("_validate_runnable_callbacks", "self, value", validate_runnable_callbacks)
        // the graph run and its result
        .def_async("_execute_pipeline",
                   "self, app, initial_state, config_flags, runtime_context, effective_thread_id, "
                   "runnable_config_overrides=None, interrupt_before=None, interrupt_after=None, "
                   "include_outputs_from=None",
                   execute_pipeline)
        .def("_with_debug_trace_stream_modes", "self, stream_mode", with_debug_trace_stream_modes)
        .def("_handle_early_return", "self, initial_state", [](Args &a) { return handle_early_return(a[0], a[1]); })
        .def("_validate_include_outputs_from", "self, initial_state, include_outputs_from, app",
             validate_include_outputs_from)
        .def("_get_state_keys", "self, state", [](Args &a) { return get_state_keys(a[1]); })
        .def("_process_execution_result", "self, events, debug_state, include_outputs_from=None",
             [](Args &a) { return process_execution_result(a[1], a[2], a[3]); })
        .def_async("_stream_with_debug_tracing",
                   "self, app, initial_state, runnable_config, runtime_context, stream_mode, interrupt_before=None, "
                   "interrupt_after=None",
                   stream_with_debug_tracing)
        // spans and errors
        .def("_set_pipeline_span_attributes",
             "self, span, pipeline_name, initial_state, effective_thread_id, trace_attributes=None",
             [](Args &a) {
                 set_pipeline_span_attributes(a[0], a[1], a[2], a[3], a[4], a[5]);
                 return py::none();
             })
        .def("_handle_execution_error", "self, span, exception", handle_execution_error)
        .def_async("_pipeline_error_handler",
                   vp::Signature("self, fallback_step, state, error, config=None, **kwargs")
                       .annotate("error", py::str("NodeError")),
                   pipeline_error_handler)
        .def("_matches_catch_filter", "self, exception",
             [](Args &a) { return py::bool_(matches_catch_filter(a[0], a[1])); })
        // debug trace
        .def(
            "enable_debug_tracing", "self",
            [](Args &a) {
                a[0].attr("_debug_tracing_enabled") = true;
                // Tracing rules out the nested fast path, so a stored answer has to be worked out
                // again.
                a[0].attr("_subgraph_eligibility") = py::none();
                return py::none();
            },
            {.doc = "Print one line per executed node (state before, update, duration) in later invocations."})
        .def(
            "disable_debug_tracing", "self",
            [](Args &a) {
                a[0].attr("_debug_tracing_enabled") = false;
                // Cleared here too: a record built while tracing was on says "not eligible" and
                // would keep the pipeline off the fast path.
                a[0].attr("_subgraph_eligibility") = py::none();
                return py::none();
            },
            {.doc = "Stop the per-node debug trace."})
        .def("_create_debug_trace_state", "self, initial_state", [](Args &a) { return create_debug_trace_state(a[1]); })
        .def("_handle_debug_trace_event", "self, mode, payload, trace_state",
             [](Args &a) {
                 handle_debug_trace_event(a[1], a[2], a[3]);
                 return py::none();
             })
        .def("_handle_debug_trace_update", "self, payload, trace_state",
             [](Args &a) {
                 handle_debug_trace_update(a[0], a[1], a[2]);
                 return py::none();
             })
        .def("_emit_debug_trace", "self, node_name, state_before, state_after, duration_ms",
             [](Args &a) {
                 emit_debug_trace(a[1], a[2], a[3], a[4]);
                 return py::none();
             })
        .def("_truncate_repr", "self, value", [](Args &a) { return truncate_repr(a[1]); })
        // checkpoint state operations
        .def_async("get_state", "self, thread_id", get_state, {.doc = "The latest checkpointed snapshot of a thread."})
        .def_async("update_state", "self, thread_id, values, as_node=None, task_id=None", update_state,
                   {.doc = "Write `values` into a thread's state as if `as_node` had; returns the new checkpoint's "
                           "configuration."})
        .def_async("resume",
                   "self, thread_id, value, config=None, context=None, interrupt_before=None, interrupt_after=None",
                   resume, {.doc = "Continue a thread's interrupted run, handing `value` to the pending interrupt."})
        .def("get_state_history", "self, thread_id, limit=None, history_filter=None, before=None", get_state_history,
             {.doc = "An asynchronous iterator over a thread's snapshots, newest first."})
        .def("fork_from", "self, thread_id, checkpoint_id, values, checkpoint_ns='', as_node=None", fork_from,
             {.doc = "Branch a thread from a past checkpoint with `values` written; pass the returned configuration "
                     "to `invoke(None, config)` to continue from there."})
        .def("_ensure_checkpointer", "self, feature",
             [](Args &a) {
                 ensure_checkpointer(a[0], py::str(a[1]));
                 return py::none();
             })
        // nested fast path
        .def("_build_subgraph_eligibility", "self", build_subgraph_eligibility)
        .def("_supports_subgraph_fast_path", "self", [](Args &a) { return py::bool_(supports_subgraph_fast_path(a[0])); })
        .def("_has_plain_subgraph_state", "self", [](Args &a) { return py::bool_(has_plain_subgraph_state(a[0])); })
        .def_staticmethod("_has_annotated_metadata", "annotation",
                          [](Args &a) { return py::bool_(has_annotated_metadata(a[0])); })
        .def("_steps_support_direct_subgraph_execution", "self",
             [](Args &a) { return py::bool_(steps_support_direct_execution(a[0])); })
        .def("_step_supports_direct_subgraph_execution", "self, step",
             [](Args &a) { return py::bool_(step_supports_direct_execution(a[0], a[1])); })
        .def_staticmethod("_parameter_accepts_config", "signature",
                          [](Args &a) { return py::bool_(parameter_accepts_config(a[0])); })
        .def_async("_invoke_as_subgraph", "self, initial_state, *, context=None, thread_id=None", invoke_as_subgraph)
        // invocation
        .def_async("invoke",
                   "self, initial_state=None, config=None, thread_id=None, context=None, interrupt_before=None, "
                   "interrupt_after=None, include_outputs_from=None, trace_attributes=None, trace_config=None",
                   invoke, {.doc = "Run the pipeline once and return its final state."})
        .def_async("_invoke_impl",
                   "self, initial_state=None, config=None, thread_id=None, context=None, interrupt_before=None, "
                   "interrupt_after=None, include_outputs_from=None, trace_attributes=None",
                   invoke_impl);
}

}  // namespace vorl::pipeline
