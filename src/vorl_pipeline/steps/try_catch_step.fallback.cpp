// TryCatchStep members: the catch filter, and the fallback steps run in the body's place on a caught
// failure.
#include "vorl_pipeline/observability/tracing.hpp"
#include "vorl_pipeline/steps/try_catch_step.parts.hpp"
#include "vorl_pipeline/utils/redaction.hpp"
#include "vorl_pipeline/utils/step_execution.hpp"

#include <deque>
#include <string>
#include <unordered_set>

namespace vorl::steps::try_catch {
namespace {
using vp::Args;
using vp::Coro;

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
                                         vp::type_name(exception) + "(" + vorl::redaction::redacted_text(exception) +
                                         "). Executing fallback branch."));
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
    Coro fallback =
        vorl::tracing::in_current_span(span_name(self, ".catch"), a["tracer"], [&](py::object span) -> Coro {
            span.attr(VP_STR("set_attribute"))(VP_STR("vorl.error.caught_type"), py::str(vp::type_name(exception)));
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

}  // namespace

void add_fallback_members(vp::ClassBuilder &step) {
    step.def("_matches_catch_filter", "self, exception",
             [](py::handle self, py::handle exception) { return matches_catch_filter(self, exception); })
        .def_async("_handle_fallback", "self, exception, body_updates, state, runtime, tracer, config",
                   handle_fallback);
}

}  // namespace vorl::steps::try_catch
