// TryCatchStep members: the body's run, its steps one after another on a copy of the state, and the
// hand-over to the fallback when its failure is caught.
#include "vorl_pipeline/observability/tracing.hpp"
#include "vorl_pipeline/steps/step_failure.hpp"
#include "vorl_pipeline/steps/try_catch_step.parts.hpp"
#include "vorl_pipeline/utils/step_execution.hpp"

namespace vorl::steps::try_catch {
namespace {
using vp::Coro;

constexpr const char *kTracing = "vorl_pipeline.observability.tracing";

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

}  // namespace

void add_execution_members(vp::ClassBuilder &step) {
    step.def_async("execute", "self, state, runtime, config=None", execute,
                   {.doc = "Runs the body; on a caught failure, the fallback. Returns the update of the path taken."});
}

}  // namespace vorl::steps::try_catch
