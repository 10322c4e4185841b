// Pipeline members: the per-node debug trace, one line per executed node on standard output, made from the
// events of a streamed run.
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"
#include "vorl_pipeline/steps/log_summary.hpp"

namespace vorl::pipeline {
namespace {

// Follows a streamed graph run and reports on each node as its update arrives. The coroutine opens
// the stream, keeps each event for its caller and sends "updates" events to one handler and the
// rest to another. The two handlers meet in a shared trace state: the debug handler stores a start
// time and an input under the node's name, and the update handler takes them out again, prints
// through the emit method and folds the update into the running values. A node's start event
// therefore has to be handled before its update for the duration and input to be its own.
constexpr Py_ssize_t kTruncateLen = 120;

// The limit counts characters of the repr, not bytes. A repr of 120 characters comes back whole,
// while one of 121 is cut to 120 and gets "...", 123 in all.
py::object truncate_repr(py::handle self, py::handle value) {
    py::str text = py::repr(value);
    if (PyUnicode_GetLength(text.ptr()) > kTruncateLen) {
        return py::str(text[py::slice(0, kTruncateLen, 1)]) + py::str("...");
    }
    return text;
}

// Readings are in seconds from an arbitrary origin, so only the difference of two of them means
// anything.
py::object perf_counter() { return VP_IMPORT("time", "perf_counter")(); }

// One line per node, the states shown by the bounded summaries of the step debug lines; a line that
// cannot be made or written is dropped, never the run.
void emit_debug_trace(py::handle self, py::handle node_name, py::handle state_before, py::handle state_after,
                      py::handle duration_ms) {
    try {
        std::string line = "[" + vp::safe_str(node_name) +
                           "] state_before=" + vp::safe_str(vorl::steps::summarize_log_value(state_before)) +
                           " state_after=" + vp::safe_str(vorl::steps::summarize_log_value(state_after)) +
                           " duration=" + vp::safe_str(duration_ms) + "ms\n";
        // The stream is looked up for each line, so output follows whatever sys.stdout is at that
        // moment.
        py::object out = VP_IMPORT("sys", "modules")["sys"].attr("stdout");
        vp::call_method(out, VP_STR("write"), py::str(line));
        vp::call_method(out, VP_STR("flush"));
    } catch (py::error_already_set &e) {
        vp::catch_exception(e);
    }
}

// The values start as an empty dict for a state-less start, so the update handler has a dict to
// merge into from the first node on.
py::object create_debug_trace_state(py::handle self, py::handle initial_state) {
    py::object previous = is_state_less(initial_state) ? py::object(py::dict()) : shallow_dump()(initial_state);
    return VP_CACHED(module_attr("_DebugTraceState"))(py::arg("prev_values") = previous);
}

void handle_debug_trace_event(py::handle self, py::handle mode, py::handle payload, py::handle trace_state) {
    // The dict check has to come before the "type" lookup, because payloads of other modes need
    // not be dicts.
    if (!equals(mode, py::str("debug")) || !PyDict_Check(payload.ptr()) ||
        !equals(get_item(payload, VP_STR("type")), py::str("task"))) {
        return;
    }
    py::object task = get_item(payload, VP_STR("payload"));
    // A missing task ends quietly: None becomes {}, its name reads as "", and the method returns
    // without recording anything.
    if (task.is_none()) {
        task = py::dict();
    }
    py::object name = vp::call_method(task, VP_STR("get"), VP_STR("name"), VP_STR(""));
    if (!vp::truthy(name)) {
        return;
    }
    trace_state.attr("node_start_times")[name] = perf_counter();
    py::object input = vp::call_method(task, VP_STR("get"), VP_STR("input"));
    // An empty or None input is stored as {} rather than left out, so the update handler can tell
    // a node that started with nothing from one whose start was not seen.
    trace_state.attr("node_inputs")[name] = (!input.is_none() && vp::truthy(input)) ? input : py::object(py::dict());
}

void handle_debug_trace_update(py::handle self, py::handle payload, py::handle trace_state) {
    py::object log = fallback_log_var().attr("get")();
    // The count is read from the log once, passed along for each node and stored back after the
    // loop, so the next update goes on from where this one stopped. Without a log it starts at 0
    // and is not kept.
    size_t cursor = log.is_none() ? 0 : log.attr("traced").cast<size_t>();
    py::object start_times = trace_state.attr("node_start_times");
    py::object inputs = trace_state.attr("node_inputs");
    // A fresh object is equal to no stored input, so the identity test below separates "no entry"
    // from an entry that is empty.
    py::object missing = vp::Module::import("builtins").attr("object")();
    py::object emit = self.attr("_emit_debug_trace");
    for (auto item : as_dict(payload)) {
        if (equals(item.first, py::str("__interrupt__"))) {
            continue;  // not a node
        }
        // Popping clears the entry, so a node that runs again in a loop is timed from its new
        // start. With no recorded start the clock is read now and the duration comes out near 0.
        py::object start = vp::call_method(start_times, VP_STR("pop"), item.first, py::none());
        if (start.is_none()) {
            start = perf_counter();
        }
        // This spans the handling of the two events, not the node's own clock. From 12.5 s to
        // 12.7349 s is about 234.9 ms, which the integer cast below cuts to 234.
        double elapsed = (perf_counter().cast<double>() - start.cast<double>()) * 1000.0;
        py::object before = vp::call_method(inputs, VP_STR("pop"), item.first, missing);
        if (before.is(missing)) {
            // Without a recorded input, the values merged so far stand in for the state before the
            // node.
            before = trace_state.attr("prev_values");
        }
        bool is_dict = PyDict_Check(item.second.ptr());
        // An update that is not a dict, such as None, is shown as {} and leaves the running values
        // alone.
        py::object after = is_dict ? py::reinterpret_borrow<py::object>(item.second) : py::object(py::dict());
        vp::call(emit, reported_node(item.first, log, cursor), before, after,
                 py::int_(static_cast<long long>(elapsed)));
        if (is_dict) {
            // The merge goes into a copy, so the dict just passed on as the state before is not
            // changed. Keys are simply replaced: {"a": 1, "b": 2} with the update {"b": 3} gives
            // {"a": 1, "b": 3}, and no reducer is applied.
            py::dict merged(as_dict(trace_state.attr("prev_values")).attr("copy")());
            merged.attr("update")(item.second);
            trace_state.attr("prev_values") = merged;
        }
    }
    if (!log.is_none()) {
        log.attr("traced") = py::int_(cursor);
    }
}

// The graph's stream of (mode, payload) events with the trace's own stream modes added.
py::object start_trace_stream(const vp::Args &a) {
    py::object modes = a["self"].attr("_with_debug_trace_stream_modes")(a["stream_mode"]);
    // These names pair by position with the values after the initial state, which goes in
    // positionally; a change of order in one list needs the same change in the other.
    const py::object &keywords = VP_CACHED(py::make_tuple(VP_STR("config"), VP_STR("context"), VP_STR("stream_mode"),
                                                          VP_STR("interrupt_before"), VP_STR("interrupt_after")));
    return vp::aiter(vp::call_method_with_names(a["app"], VP_STR("astream"), keywords, a["initial_state"],
                                                a["runnable_config"], a["runtime_context"], modes,
                                                a["interrupt_before"], a["interrupt_after"]));
}

// The arguments are taken by value so that they live in the coroutine's frame; the reference to
// self points into them and must stay valid across each suspension.
vp::Coro stream_with_debug_tracing(vp::Args a) {
    const py::object &self = a["self"];
    vp::Local trace_state = self.attr("_create_debug_trace_state")(a["initial_state"]);
    vp::Local events = py::list();
    vp::Local iterator = start_trace_stream(a);
    for (;;) {
        py::object next = vp::anext(iterator);
        py::object event = co_await next;
        if (event.is(vp::end_of_iteration())) {
            break;
        }
        py::tuple pair(event);
        if (py::len(pair) != 2) {
            vp::raise(PyExc_ValueError, "expected a (mode, payload) stream event, got " + vp::repr_text(event));
        }
        py::reinterpret_borrow<py::list>(events).append(event);  // step outputs and interrupts are read from all
        py::object mode = pair[0], payload = pair[1];
        // Modes other than "updates" all go to the event handler, which ignores what is not a
        // debug task; such events still stay in the returned list.
        if (equals(mode, VP_STR("updates"))) {
            vp::call_method(self, VP_STR("_handle_debug_trace_update"), payload, trace_state);
        } else {
            vp::call_method(self, VP_STR("_handle_debug_trace_event"), mode, payload, trace_state);
        }
    }
    co_return events;
}

// Turns the trace on or off for the invocations that start afterwards; a traced pipeline never takes the nested
// fast path, so the recorded eligibility goes.
void set_debug_tracing(py::handle self, bool enabled) {
    self.attr("_debug_tracing_enabled") = py::bool_(enabled);
    self.attr("_subgraph_eligibility") = py::none();
}

void define_trace_records(vp::Module module) {
    py::handle str_type(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::handle float_type(reinterpret_cast<PyObject *>(&PyFloat_Type));
    py::handle dict_type(reinterpret_cast<PyObject *>(&PyDict_Type));
    py::object string_dict = dict_type[py::make_tuple(str_type, VP_IMPORT("typing", "Any"))];
    py::object float_dict = dict_type[py::make_tuple(str_type, float_type)];
    // A factory gives each trace state its own dicts, so concurrent runs do not share start times
    // or inputs.
    py::object empty_factory = VP_IMPORT("pydantic", "Field")(py::arg("default_factory") = dict_type);
    py::object required = py::ellipsis();
    module.attr("_TRUNCATE_LEN") = py::int_(kTruncateLen);
    // The four names belong to the last four arguments; the model's name before them is
    // positional. Only prev_values has no default, so creating a state without it fails.
    module.attr("_DebugTraceState") = vp::call_with_names(
        VP_IMPORT("pydantic", "create_model"),
        py::make_tuple(VP_STR("__module__"), VP_STR("prev_values"), VP_STR("node_start_times"), VP_STR("node_inputs")),
        py::str("_DebugTraceState"), py::str(kModule), py::make_tuple(string_dict, required),
        py::make_tuple(float_dict, empty_factory), py::make_tuple(string_dict, empty_factory));
}

}  // namespace

// The coroutine and the update handler reach the other members through attributes of self, so a
// subclass that overrides one of these names changes the trace.
void add_debug_trace_members(vp::Module module, vp::ClassBuilder &pipeline) {
    define_trace_records(module);
    pipeline
        .def_async("_stream_with_debug_tracing",
                   "self, app, initial_state, runnable_config, runtime_context, stream_mode, interrupt_before=None, "
                   "interrupt_after=None",
                   stream_with_debug_tracing)
        .def(
            "enable_debug_tracing", "self", [](py::handle self) { set_debug_tracing(self, true); },
            {.doc = "Print one line per executed node (state before, update, duration) in later invocations."})
        .def(
            "disable_debug_tracing", "self", [](py::handle self) { set_debug_tracing(self, false); },
            {.doc = "Stop the per-node debug trace."})
        .def("_create_debug_trace_state", "self, initial_state", create_debug_trace_state)
        .def("_handle_debug_trace_event", "self, mode, payload, trace_state", handle_debug_trace_event)
        .def("_handle_debug_trace_update", "self, payload, trace_state", handle_debug_trace_update)
        .def("_emit_debug_trace", "self, node_name, state_before, state_after, duration_ms", emit_debug_trace)
        .def("_truncate_repr", "self, value", truncate_repr);
}

}  // namespace vorl::pipeline
