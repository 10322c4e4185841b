// Pipeline members: the thread id of a run and the configuration that addresses one thread.
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"
#include "vorl_pipeline/utils/langgraph_internals.hpp"

namespace vorl::pipeline {

namespace {

[[noreturn]] void refuse_empty() { refuse("thread_id cannot be empty. Pass a non-empty thread_id and retry."); }

// Whether the caller named no thread: neither `thread_id` nor the configuration flags give one.
bool caller_named_no_thread(py::handle thread_id, py::handle config_flags) {
    return checked_thread_id(thread_id).is_none() &&
           checked_thread_id(get_item(config_flags, VP_STR("thread_id"))).is_none();
}

// Whether the run is inside a graph task of another run, whose configuration the graph library merges in.
bool inside_enclosing_run() {
    return vp::truthy(vp::context_value(vorl::langgraph::imported<vorl::langgraph::kChildRunnableConfig>()));
}

}  // namespace

py::object checked_thread_id(py::handle value) {
    if (value.is_none()) {
        return py::none();
    }
    if (!PyUnicode_Check(value.ptr())) {
        vp::raise(type_error(), "thread_id must be a string. Pass thread_id as a string and retry.");
    }
    const Py_ssize_t length = PyUnicode_GetLength(value.ptr());
    if (length == 0) {
        return py::none();
    }
    if (PyUnicode_CheckExact(value.ptr()) && !Py_UNICODE_ISSPACE(PyUnicode_ReadChar(value.ptr(), 0)) &&
        !Py_UNICODE_ISSPACE(PyUnicode_ReadChar(value.ptr(), length - 1))) {
        return py::reinterpret_borrow<py::object>(value);  // nothing to trim
    }
    py::object trimmed = value.attr(VP_STR("strip"))();
    if (PyUnicode_GetLength(trimmed.ptr()) == 0) {
        refuse_empty();  // blanks name no thread; they never stand for a fresh one
    }
    return trimmed;
}

py::object required_thread_id(py::handle value) {
    py::object thread_id = checked_thread_id(value.is_none() ? py::handle(Py_False) : value);
    if (thread_id.is_none()) {
        refuse_empty();
    }
    return thread_id;
}

py::dict thread_config(py::handle self, py::handle thread_id) {
    py::dict configurable;
    configurable["thread_id"] = thread_id;
    py::dict config;
    config["configurable"] = configurable;
    add_lent_checkpointer(self, config);
    return config;
}

py::object graph_thread_id(py::handle self, py::handle thread_id, py::handle config_flags, py::handle effective) {
    if (!caller_named_no_thread(thread_id, config_flags) || !checkpointer_of(self).is_none()) {
        return py::reinterpret_borrow<py::object>(effective);
    }
    // Inside another run's node the graph library would merge that run's thread and namespace in.
    return inside_enclosing_run() ? py::reinterpret_borrow<py::object>(effective) : py::object(py::none());
}

void warn_if_paused_under_generated_id(py::handle self, py::handle final_state, py::handle thread_id,
                                       py::handle config_flags, py::handle effective) {
    if (!PyDict_Check(final_state.ptr()) || !vp::truthy(get_item(final_state, VP_STR("__interrupt__"))) ||
        !caller_named_no_thread(thread_id, config_flags) || inside_enclosing_run()) {
        return;
    }
    const std::string id = vp::repr_text(effective);
    warn(self, "Pipeline '" + pipeline_name(self) + "' paused at a question under the thread id " + id +
                   ", which was made for this run because none was given. Answer it with resume(" + id +
                   ", value), and pass thread_id to invoke to choose the id yourself.");
}

// The explicit argument, then the configuration's thread id (top level before "configurable"), then a new
// UUID; conflicts are logged, never refused.
py::object resolve_effective_thread_id(py::handle self, py::handle config, py::handle config_flags,
                                       py::handle thread_id) {
    py::object explicit_id = checked_thread_id(thread_id);
    py::object config_id = checked_thread_id(get_item(config_flags, VP_STR("thread_id")));
    if (!explicit_id.is_none()) {
        if (!config_id.is_none() && !equals(config_id, explicit_id)) {
            warn(self, "Thread ID conflict: explicit argument " + vp::repr_text(explicit_id) + " overrides config value " +
                           vp::repr_text(config_id) + ".");
        }
        return explicit_id;
    }
    if (!config_id.is_none()) {
        if (!config.is_none() && vp::truthy(config)) {
            py::object top = checked_thread_id(get_item(config, VP_STR("thread_id")));
            py::object configurable = get_item(config, VP_STR("configurable"));
            py::object inner = PyDict_Check(configurable.ptr())
                                   ? checked_thread_id(get_item(configurable, VP_STR("thread_id")))
                                   : py::object(py::none());
            if (!top.is_none() && !inner.is_none() && !equals(top, inner)) {
                warn(self, "Thread ID conflict: top-level config value " + vp::repr_text(top) +
                               " overrides configurable value " + vp::repr_text(inner) + ".");
            }
        }
        return config_id;
    }
    return new_uuid_text();
}

void add_thread_id_members(vp::ClassBuilder &pipeline) {
    pipeline.def("_resolve_effective_thread_id", "self, config, config_flags, thread_id", resolve_effective_thread_id)
        .def("_create_thread_config", "self, thread_id",
             [](py::handle self, py::handle thread_id) { return thread_config(self, required_thread_id(thread_id)); });
}

}  // namespace vorl::pipeline
