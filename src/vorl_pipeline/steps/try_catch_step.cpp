// TryCatchStep: runs a body of steps inside one node and, on a failure its catch filter matches,
// a fallback in the body's place.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/observability/tracing.hpp"
#include "vorl_pipeline/steps/child_steps.hpp"
#include "vorl_pipeline/steps/step_failure.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/mermaid.hpp"
#include "vorl_pipeline/utils/redaction.hpp"
#include "vorl_pipeline/utils/step_execution.hpp"

#include <deque>
#include <string>
#include <unordered_set>

namespace {
namespace py = pybind11;
using vp::Args;
using vp::Coro;

constexpr const char *kTracing = "vorl_pipeline.observability.tracing";

const py::object &base_step() { return VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep"); }
const py::object &composite_step() { return VP_IMPORT("vorl_pipeline.steps.composite_step", "BaseCompositeStep"); }
using vorl::errors::type_error;

// A single step as a new one-element list; a list as it is.
py::list step_list(py::handle value) {
    if (PyList_Check(value.ptr())) {
        return py::reinterpret_borrow<py::list>(value);
    }
    py::list steps;
    steps.append(value);
    return steps;
}

bool all_steps(py::handle steps) {
    for (py::handle item : steps) {
        if (!vp::isinstance(item, base_step())) {
            return false;
        }
    }
    return true;
}

bool is_exception_class(py::handle value) {
    return PyType_Check(value.ptr()) && PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(value.ptr()),
                                                         reinterpret_cast<PyTypeObject *>(PyExc_Exception));
}

void init(Args &a) {
    py::handle self = a["self"];
    composite_step().attr("__init__")(self, py::arg("name") = a["name"], py::arg("retry_config") = a["retry_config"],
                                      py::arg("error_handler") = a["error_handler"], py::arg("cache") = a["cache"]);
    const py::object &body = a["body"];
    if (!vp::truthy(body)) {
        vp::raise(type_error(), "TryCatchStep body cannot be empty. Pass at least one pipeline step and retry.");
    }
    py::list body_steps = step_list(body);
    if (!all_steps(body_steps)) {
        vp::raise(type_error(),
                  "TryCatchStep body must contain only pipeline step instances. Pass only pipeline steps and retry.");
    }
    const py::object &fallback = a["fallback"];
    py::list fallback_steps = fallback.is_none() ? py::list() : step_list(fallback);
    if (!all_steps(fallback_steps)) {
        vp::raise(type_error(), "TryCatchStep fallback must contain only pipeline step instances. Pass only pipeline "
                                "steps and retry.");
    }
    const py::object &catch_filter = a["catch"];
    bool valid_catch = PyTuple_Check(catch_filter.ptr()) && PyTuple_GET_SIZE(catch_filter.ptr()) > 0;
    for (size_t i = 0; valid_catch && i < static_cast<size_t>(PyTuple_GET_SIZE(catch_filter.ptr())); ++i) {
        valid_catch = is_exception_class(PyTuple_GET_ITEM(catch_filter.ptr(), i));
    }
    if (!valid_catch) {
        vp::raise(type_error(), "TryCatchStep 'catch' must be a non-empty tuple of Exception subclasses. Pass a tuple "
                                "of Exception subclasses and retry.");
    }
    self.attr(VP_STR("body")) = body_steps;
    self.attr(VP_STR("fallback")) = fallback_steps;
    self.attr(VP_STR("catch")) = catch_filter;
    self.attr(VP_STR("caught_exception_state")) = a["caught_exception_state"];
}

py::object output_state_keys(py::handle self) {
    py::set keys;
    py::object caught_key = self.attr(VP_STR("caught_exception_state"));
    if (vp::truthy(caught_key)) {
        keys.add(VP_IMPORT("vorl_pipeline.utils.has_inputs_mixin", "_top_level_state_key")(caught_key));
    }
    return vorl::steps::with_child_output_keys(keys, self.attr(VP_STR("_get_child_steps"))());
}

// ---------------------------------------------------------------- spans

py::object span_name(py::handle self, const char *suffix) {
    return py::str("pipeline.step.") + py::str(self.attr(VP_STR("name"))) + py::str(suffix);
}

// ---------------------------------------------------------------- execution

// The steps of `steps` that are not excluded, in order.
py::list included(py::handle steps) {
    py::list out;
    for (py::handle step : steps) {
        if (!vp::truthy(step.attr(VP_STR("is_excluded")))) {
            out.append(step);
        }
    }
    return out;
}

// A new plain dictionary of a state's entries (a model's fields).
py::dict plain_copy(py::handle state) {
    return VP_IMPORT("builtins", "dict")(vorl::steps::state_view(state));
}

// Runs the body steps one after another on a copy of the state, gathering their non-empty updates into
// `updates`.
Coro run_body(py::object self, py::object state, py::object runtime, py::object config, py::dict updates) {
    vp::Local working = plain_copy(state);
    vp::Local steps = included(self.attr(VP_STR("body")));
    const size_t count = py::len(steps);
    for (size_t i = 0; i < count; ++i) {
        Coro running = vorl::direct_run::run_step(steps[py::int_(i)], working, runtime, config);
        py::tuple outcome(co_await std::move(running));
        py::object result = outcome[0];
        if (vp::truthy(result)) {
            vorl::direct_run::merge_update(working, result);
            vorl::direct_run::merge_update(updates, result);
        }
        if (vp::truthy(outcome[1])) {  // a terminator ended the path: the body stops, and the run with it
            vorl::direct_run::end_path(self);
            break;
        }
    }
    co_return py::none();
}

py::object non_empty(py::handle update) {
    return vp::truthy(update) ? py::reinterpret_borrow<py::object>(update) : py::object(py::none());
}

Coro execute(py::object self, py::object state, py::object runtime, py::object config) {
    vp::Local updates = py::dict();
    vp::Local caught = py::none();
    try {
        if (vorl::tracing::spans_may_record()) {
            Coro body = vorl::tracing::in_current_span(span_name(self, ".try"), py::none(), [&](py::object) {
                return run_body(self, state, runtime, config, updates);
            });
            co_await std::move(body);
        } else {  // every span would be a non-recording one: open none
            Coro body = run_body(self, state, runtime, config, updates);
            co_await std::move(body);
        }
    } catch (py::error_already_set &e) {
        py::object error = e.value();
        // Interrupts, cancellations and exit signals are never caught: the run stops as they ask.
        if (vp::is_control_flow(error) || vorl::steps::is_cancellation(error) ||
            !vp::truthy(self.attr(VP_STR("_matches_catch_filter"))(error))) {
            throw;
        }
        caught = error;
    }
    if (caught.is_none()) {
        co_return non_empty(updates);
    }
    vp::Local tracer = VP_IMPORT(kTracing, "get_tracer")();
    py::object handling = self.attr(VP_STR("_handle_fallback"))(caught, updates, state, runtime, tracer, config);
    py::object result = co_await handling;
    co_return result;
}

// Whether the exception, or one reached from it through causes and contexts (breadth first, the
// cause before the context, each exception once), is an instance of a class in `catch`.
bool matches_catch_filter(py::handle self, py::handle exception) {
    py::object catch_filter = self.attr(VP_STR("catch"));
    std::deque<py::object> queue{py::reinterpret_borrow<py::object>(exception)};
    std::unordered_set<PyObject *> visited;
    while (!queue.empty()) {
        py::object current = std::move(queue.front());
        queue.pop_front();
        if (!visited.insert(current.ptr()).second) {
            continue;
        }
        if (vp::isinstance(current, catch_filter)) {
            return true;
        }
        for (PyObject *link : {PyException_GetCause(current.ptr()), PyException_GetContext(current.ptr())}) {
            if (link) {
                queue.push_back(py::reinterpret_steal<py::object>(link));
            }
        }
    }
    return false;
}

// Raises `exception` again as it is: no new cause, context or traceback.
[[noreturn]] void raise_again(py::handle exception) {
    PyErr_SetRaisedException(py::reinterpret_borrow<py::object>(exception).release().ptr());
    throw py::error_already_set();
}

void mark_current_span_failed(py::handle exception) {
    py::object span = vorl::tracing::trace_api(VP_STR("get_current_span"))();
    if (span.is_none() || !vp::truthy(span.attr(VP_STR("is_recording"))())) {
        return;
    }
    span.attr(VP_STR("set_status"))(vorl::tracing::trace_api(VP_STR("Status"))(
        vorl::tracing::trace_api(VP_STR("StatusCode")).attr(VP_STR("ERROR"))));
    vorl::tracing::record_exception(span, exception);
}

void log_caught(py::handle self, py::handle exception) {
    self.attr(VP_STR("_logger"))
        .attr(VP_STR("warning"))(py::str("Exception caught in TryCatchStep " +
                                         std::string(py::repr(self.attr(VP_STR("name")))) + ": " +
                                         vp::type_name(exception) + "(" +
                                         vorl::redaction::redacted_text(exception) + "). Executing fallback branch."));
}

// The state the fallback steps start from: the step's state with the body's updates, and the caught
// error's text under `caught_exception_state` when it is set (written to `result` as well).
py::dict fallback_state(py::handle self, py::handle exception, py::handle state, py::handle body_updates,
                        py::handle result) {
    py::dict fallback_state = plain_copy(state);
    vorl::direct_run::merge_update(fallback_state, body_updates);
    py::object caught_key = self.attr(VP_STR("caught_exception_state"));
    if (vp::truthy(caught_key)) {
        py::str text(exception);
        fallback_state[caught_key] = text;
        result[caught_key] = text;
    }
    return fallback_state;
}

// Runs the fallback steps inside the ".catch" span while the caught error is being handled, as an
// `except` block would: it is sys.exception() for them and the context of an error they raise. A
// terminator among them ends the fallback and the step's path, as in the body.
Coro handle_fallback(Args a) {
    const py::object &self = a["self"];
    const py::object &exception = a["exception"];
    mark_current_span_failed(exception);
    if (!vp::truthy(self.attr(VP_STR("fallback")))) {
        raise_again(exception);
    }
    log_caught(self, exception);
    vp::Local result = VP_IMPORT("builtins", "dict")(a["body_updates"]);
    vp::Local state = fallback_state(self, exception, a["state"], a["body_updates"], result);
    vp::Local steps = included(self.attr(VP_STR("fallback")));
    vp::HandlingScope handling(exception);
    Coro fallback = vorl::tracing::in_current_span(span_name(self, ".catch"), a["tracer"], [&](py::object span) -> Coro {
        span.attr(VP_STR("set_attribute"))(VP_STR("vorl.error.caught_type"),
                                           py::str(vp::type_name(exception)));
        Coro running = vorl::direct_run::run_steps(steps, state, a["runtime"], a["config"]);
        py::tuple outcome(co_await std::move(running));
        py::object updates = outcome[0];
        if (vp::truthy(updates)) {
            vorl::direct_run::merge_update(result, updates);
        }
        if (vp::truthy(outcome[1])) {  // a terminator ended the path, as in the body
            vorl::direct_run::end_path(self);
        }
        co_return py::none();
    });
    co_await std::move(fallback);
    co_return non_empty(result);
}

// ---------------------------------------------------------------- structure

// A new list: the body steps, then the fallback steps.
py::object child_steps(py::handle self) {
    py::list steps;
    for (const char *part : {"body", "fallback"}) {
        for (py::handle step : self.attr(part)) {
            steps.append(step);
        }
    }
    return steps;
}

py::object base_diagram(py::handle self) {
    namespace mermaid = vorl::mermaid;
    const std::string name = py::str(self.attr(VP_STR("name")));
    const std::string try_node = mermaid::made_node_id(self.ptr(), name + "_try");
    std::string text = mermaid::subgraph_line(self.ptr(), name, "TryCatchStep: " + name) + "\n    " + try_node +
                       "([Try])\n";
    if (vp::truthy(self.attr(VP_STR("fallback")))) {
        const std::string catch_node = mermaid::made_node_id(self.ptr(), name + "_catch");
        text += "    " + catch_node + "([Catch])\n    " + try_node + " -. Exception .-> " + catch_node + "\n";
    }
    return py::str(text + "end\n");
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.try_catch_step", false) {
    module.doc() = "The step that runs a body of steps and, on a caught failure, a fallback instead.";
    vp::ClassBuilder step(module, "TryCatchStep", py::make_tuple(composite_step()));
    step.doc("Runs its body steps inline in one node; when they fail with an exception that the catch filter "
             "matches (also through its causes), runs the fallback steps on the state with the body's updates "
             "and, under `caught_exception_state`, the caught exception's text.")
        .annotate("body", vp::TypeNames{{"BasePipelineStep", base_step()}}("list[BasePipelineStep]"))
        .annotate("fallback", vp::TypeNames{{"BasePipelineStep", base_step()}}("list[BasePipelineStep]"))
        .annotate("catch", "tuple[type[Exception], ...]")
        .annotate("caught_exception_state", "str | None")
        .def("__init__",
             vp::Signature("self, name, body, fallback=None, catch=(Exception,), caught_exception_state=None, "
                           "retry_config=None, error_handler=None, cache=None")
                 .def("catch", py::make_tuple(py::handle(PyExc_Exception))),
             init)
        .def_property("output_state_keys", output_state_keys)
        .def_async("execute", "self, state, runtime, config=None", execute,
                   {.doc = "Runs the body; on a caught failure, the fallback. Returns the update of the path taken."})
        .def("_matches_catch_filter", "self, exception",
             [](py::handle self, py::handle exception) { return matches_catch_filter(self, exception); })
        .def_async("_handle_fallback", "self, exception, body_updates, state, runtime, tracer, config",
                   handle_fallback)
        .def("_add_children_to_graph", "self, graph, previous_endpoints, retry_policy",
             [](py::handle, py::handle, const py::object &previous_endpoints, py::handle) { return previous_endpoints; })
        .def("apply_exclusions", "self, exclusions",
             [](py::handle self, py::handle exclusions) {
                 vorl::steps::apply_exclusions_with_children(self, exclusions, self.attr(VP_STR("_get_child_steps"))());
             })
        .def("_get_child_steps", "self", child_steps)
        .def("_get_base_diagram", "self", base_diagram);
    step.build();
}
