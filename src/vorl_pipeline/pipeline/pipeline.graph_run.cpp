// Pipeline members: one run of the compiled graph (plain, with internal stream modes, or through the
// debug-trace stream), the checks before it, and the final state made of what it returns.
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"

namespace vorl::pipeline {

namespace {

// `app.ainvoke(initial_state, config=config, context=runtime_context)`, with the interrupt points only when there
// are any.
py::object plain_graph_run(py::handle app, py::handle initial_state, py::handle config, py::handle runtime_context,
                           py::handle before, py::handle after) {
    // Each tuple of names labels the last values of the call, in order, while the initial state
    // stays positional. A name and its value must therefore be added, moved or removed together.
    py::handle ainvoke = VP_STR("ainvoke");
    if (before.is_none() && after.is_none()) {
        return vp::call_method_with_names(app, ainvoke, VP_CACHED(py::make_tuple(VP_STR("config"), VP_STR("context"))),
                                          initial_state, config, runtime_context);
    }
    // With `before` set and `after` None, the three names config, context and interrupt_before
    // take the last three of the four values; no interrupt_after is passed at all.
    if (after.is_none()) {
        return vp::call_method_with_names(
            app, ainvoke, VP_CACHED(py::make_tuple(VP_STR("config"), VP_STR("context"), VP_STR("interrupt_before"))),
            initial_state, config, runtime_context, before);
    }
    if (before.is_none()) {
        return vp::call_method_with_names(
            app, ainvoke, VP_CACHED(py::make_tuple(VP_STR("config"), VP_STR("context"), VP_STR("interrupt_after"))),
            initial_state, config, runtime_context, after);
    }
    return vp::call_method_with_names(app, ainvoke,
                                      VP_CACHED(py::make_tuple(VP_STR("config"), VP_STR("context"),
                                                               VP_STR("interrupt_before"), VP_STR("interrupt_after"))),
                                      initial_state, config, runtime_context, before, after);
}

}  // namespace

// Only the True object itself counts: a flag of 1 or a non-empty string leaves the debug state log
// off.
bool wants_debug_state(py::handle flags) { return get_item(flags, VP_STR("debug_state")).is(py::bool_(true)); }

// Picks one of three ways to run the graph and returns the awaitable without awaiting it. An error
// in making the configuration is therefore raised by this call and not by the await, and a caller
// has to handle both places.
py::object start_graph_run(py::handle self, py::handle app, py::handle initial_state, py::handle flags,
                           py::handle runtime_context, py::handle thread_id, py::handle overrides, py::handle before,
                           py::handle after, py::handle include_outputs_from) {
    py::object config = call_member(self, Member::create_runnable_config, create_runnable_config, flags, thread_id,
                                    overrides);
    bool debug_state = wants_debug_state(flags);
    // An empty collection of names counts as no request, so such a run can still take the plain
    // path.
    bool wants_outputs = !include_outputs_from.is_none() && vp::truthy(include_outputs_from);
    bool tracing = vp::truthy(VP_FIELD(self, "_debug_tracing_enabled"));
    // The plain path yields the state dictionary, which process_execution_result hands back
    // untouched. The paths below ask for a list of stream modes, so their result is a sequence of
    // (mode, payload) events that it must take apart.
    if (!debug_state && !wants_outputs && !tracing) {
        return plain_graph_run(app, initial_state, config, runtime_context, before, after);
    }
    py::object ainvoke = py::getattr(app, VP_STR("ainvoke"));
    const py::object &stream_mode = VP_IMPORT("vorl_pipeline.constants", "StreamMode");
    // VALUES is always asked for, as the last event of that mode becomes the final state; without
    // it a streamed run would end with an empty one.
    py::list modes;
    modes.append(stream_mode.attr("VALUES"));
    if (debug_state) {
        modes.append(stream_mode.attr("DEBUG"));
    }
    modes.append(stream_mode.attr("UPDATES"));  // interrupts arrive as updates; step outputs too
    // Tracing takes precedence over the direct call and is handed the same modes, so a traced run
    // still delivers the debug log and step outputs it was asked for.
    if (tracing) {
        return self.attr(VP_STR("_stream_with_debug_tracing"))(app, initial_state, config, runtime_context, modes,
                                                        py::arg("interrupt_before") = before,
                                                        py::arg("interrupt_after") = after);
    }
    return ainvoke(initial_state, py::arg("config") = config, py::arg("context") = runtime_context,
                   py::arg("stream_mode") = modes, py::arg("interrupt_before") = before,
                   py::arg("interrupt_after") = after);
}

// Calls start_graph_run directly while `_execute_pipeline` is the base's own, and otherwise goes
// through the attribute so that a replacement is honoured. Either way the caller gets something to
// await.
py::object start_execution(py::handle self, py::handle app, py::handle initial_state, py::handle flags,
                           py::handle runtime_context, py::handle effective_thread_id, py::handle handed_thread_id,
                           py::handle overrides, py::handle before, py::handle after, py::handle include_outputs_from) {
    // For example, with a generated id "t1" the handed id is None and the effective one "t1": the
    // base's configuration is given None, a replaced one "t1".
    if (resolves_to_base(self, Member::execute_pipeline)) {
        // Only the base's own configuration leaves a generated thread id out; a replaced one is given it.
        py::handle thread_id =
            resolves_to_base(self, Member::create_runnable_config) ? handed_thread_id : effective_thread_id;
        return start_graph_run(self, app, initial_state, flags, runtime_context, thread_id, overrides, before, after,
                               include_outputs_from);
    }
    return self.attr(VP_STR("_execute_pipeline"))(
        app, initial_state, flags, runtime_context, effective_thread_id, py::arg("runnable_config_overrides") = overrides,
        py::arg("interrupt_before") = before, py::arg("interrupt_after") = after,
        py::arg("include_outputs_from") = include_outputs_from);
}

namespace {

// The body of `_execute_pipeline` for callers that reach it by name, such as a replacement that
// calls the base method. It passes the effective thread id on as given, without the choice
// start_execution makes between the two ids.
vp::Coro execute_pipeline(vp::Args a) {
    py::object run = start_graph_run(a["self"], a["app"], a["initial_state"], a["config_flags"], a["runtime_context"],
                                     a["effective_thread_id"], a["runnable_config_overrides"], a["interrupt_before"],
                                     a["interrupt_after"], a["include_outputs_from"]);
    co_return co_await run;
}

// Adds the modes that are missing, at the end and without repeating one: VALUES, UPDATES becomes
// VALUES, UPDATES, DEBUG.
py::object with_debug_trace_stream_modes(py::handle self, py::handle stream_mode) {
    PyObject *copy = PySequence_List(stream_mode.ptr());  // the caller's list stays as it is
    if (!copy) {
        throw py::error_already_set();
    }
    // PySequence_List returns a new reference, so the list takes it over; borrowing here would
    // leak the copy.
    py::list modes = py::reinterpret_steal<py::list>(copy);
    const py::object &modes_enum = VP_IMPORT("vorl_pipeline.constants", "StreamMode");
    for (const char *member : {"UPDATES", "DEBUG"}) {
        py::object mode = modes_enum.attr(member);
        if (!has_key(modes, mode)) {
            modes.append(mode);
        }
    }
    return modes;
}

// The result of a pipeline without steps: the initial state as a dictionary, or an empty one when
// there is no state. It is cut down to the output type only when that is a TypedDict or a Pydantic
// model; with another output type, or none, the state comes back whole.
py::object handle_early_return(py::handle self, py::handle initial_state) {
    py::object result = is_state_less(initial_state) ? py::object(py::dict()) : shallow_dump()(initial_state);
    py::object output_type = self.attr(VP_STR("_output_type"));
    if (!output_type.is_none() &&
        vp::truthy(VP_IMPORT("vorl_pipeline.utils.schema", "is_typeddict_or_basemodel")(output_type))) {
        result = VP_IMPORT("vorl_pipeline.utils.schema", "filter_output_by_schema")(result, output_type);
    }
    return result;
}

// Runs before the graph starts, so a bad request fails before a step has had any effect. The
// reserved key is checked first, then the requested names.
void validate_include_outputs_from(py::handle self, py::handle initial_state, py::handle include_outputs_from,
                                   py::handle app) {
    if (!is_state_less(initial_state)) {
        py::object view = shallow_dump()(initial_state);
        // process_execution_result stores the collected step outputs in the final state under the
        // reserved key, so a caller's value there would be mixed up with them.
        if (has_key(view, py::str("__step_outputs__"))) {
            vp::raise(key_error(),
                      "<InternalKeys.STEP_OUTPUTS: '__step_outputs__'> is a reserved internal key and must not appear "
                      "in the initial state. Remove it from the initial state and retry.");
        }
    }
    // Names are looked up among the compiled graph's nodes, not in the step list: an excluded
    // step, or one placed after a terminator step, was never added to the graph. Unknown names are
    // gathered first so that one error lists them all.
    py::object nodes = app.attr(VP_STR("nodes"));
    py::list unknown;
    for (py::handle name : include_outputs_from) {
        if (!has_key(nodes, name)) {
            unknown.append(name);
        }
    }
    if (py::len(unknown)) {
        vp::raise(key_error(), "Unknown nodes in include_outputs_from: " + vp::repr_text(unknown) +
                                   ". Use names of steps that exist in the pipeline and retry.");
    }
}


}  // namespace

// The state's keys as one text, sorted so that the order of insertion does not matter: {"b": 1,
// "a": 2} gives "a,b". The join needs the keys to be strings.
py::object get_state_keys(py::handle self, py::handle state) {
    if (is_state_less(state)) {
        return py::str("");
    }
    py::list keys = VP_IMPORT("builtins", "sorted")(shallow_dump()(state));
    return py::str(",").attr(VP_STR("join"))(keys);
}

// The final state of a run: the dictionary a plain run returns, or the last "values" event of a streamed one
// with the debug state log, the requested step outputs and the pending interrupts added; an empty dictionary
// when the state holds no values.
py::object process_execution_result(py::handle self, py::handle events, py::handle debug_state,
                                    py::handle include_outputs_from) {
    // This is the same dictionary, not a copy, and the debug and step output requests play no
    // part: a run that had either of them was streamed.
    if (PyDict_Check(events.ptr())) {
        return py::reinterpret_borrow<py::object>(events);
    }
    if (events.is_none()) {
        return py::dict();  // a run whose state holds no values
    }
    py::str values("values"), debug("debug"), updates("updates"), interrupt("__interrupt__");
    py::object final_state;
    // Each "values" event overwrites the one before, so of {"x": 1} and then {"x": 2} the second
    // is kept.
    for (py::handle event : events) {
        if (equals(event[py::int_(0)], values)) {
            final_state = event[py::int_(1)];
        }
    }
    // The object is null when no "values" event came and None when the last one held nothing. Both
    // become a new dictionary, as the entries below need one to be written into.
    if (!final_state || final_state.is_none()) {
        final_state = py::dict();
    }
    if (vp::truthy(debug_state)) {
        py::list logs;
        for (py::handle event : events) {
            if (equals(event[py::int_(0)], debug)) {
                logs.append(event[py::int_(1)]);
            }
        }
        // The key is set whenever the log was asked for, with an empty list if no debug event
        // came.
        final_state[py::str("__state_logs__")] = logs;
    }
    bool wants_outputs = !include_outputs_from.is_none() && vp::truthy(include_outputs_from);
    // set_fallback_log sets this variable for the invocation, so this function has to run before
    // reset_run_context puts the earlier value back.
    py::object log = fallback_log_var().attr(VP_STR("get"))();
    // Declared outside the loops so that the same cursor goes to every reported_node call, in the
    // order of the events.
    size_t cursor = 0;
    py::dict outputs;
    py::list interrupts;
    for (py::handle event : events) {
        if (!equals(event[py::int_(0)], updates)) {
            continue;
        }
        py::object payload = event[py::int_(1)];
        if (!PyDict_Check(payload.ptr())) {
            continue;
        }
        for (auto item : py::reinterpret_borrow<py::dict>(payload)) {
            // An entry under this key holds a sequence of pending interrupts and not a step's
            // update, so it is flattened into one list and never reaches reported_node.
            if (equals(item.first, interrupt)) {
                for (py::handle pending : item.second) {
                    interrupts.append(pending);
                }
                continue;
            }
            // Called for each update, wanted or not, ahead of the filter. The requested names are
            // compared with the node it returns, not with the raw key of the event.
            py::object node = reported_node(item.first, log, cursor);
            if (wants_outputs && has_key(include_outputs_from, node)) {
                // A node that runs more than once, as in a loop, keeps every update in order:
                // {"x": 1} and then {"x": 2} give a list of both.
                if (!outputs.contains(node)) {
                    outputs[node] = py::list();
                }
                outputs[node].attr(VP_STR("append"))(item.second);
            }
        }
    }
    if (py::len(outputs)) {
        final_state[VP_IMPORT("vorl_pipeline.constants", "InternalKeys").attr("STEP_OUTPUTS")] = outputs;
    }
    // Added whether or not step outputs were requested, since invoke_in_graph_task looks for this
    // key to tell that a run stopped at a question.
    if (py::len(interrupts)) {
        final_state[interrupt] = interrupts;
    }
    return final_state;
}

// execute_pipeline reads its arguments by the names in its signature text, so a parameter renamed
// here must be renamed in its lookups as well.
void add_graph_run_members(vp::ClassBuilder &pipeline) {
    pipeline
        .def_async("_execute_pipeline",
                   "self, app, initial_state, config_flags, runtime_context, effective_thread_id, "
                   "runnable_config_overrides=None, interrupt_before=None, interrupt_after=None, "
                   "include_outputs_from=None",
                   execute_pipeline)
        .def("_with_debug_trace_stream_modes", "self, stream_mode", with_debug_trace_stream_modes)
        .def("_handle_early_return", "self, initial_state", handle_early_return)
        .def("_validate_include_outputs_from", "self, initial_state, include_outputs_from, app",
             validate_include_outputs_from)
        .def("_get_state_keys", "self, state", get_state_keys)
        .def("_process_execution_result", "self, events, debug_state, include_outputs_from=None",
             process_execution_result);
}

}  // namespace vorl::pipeline
