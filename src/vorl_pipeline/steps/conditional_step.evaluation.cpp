// ConditionalStep members: evaluating the conditions (in turn or concurrently) and choosing the route key.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/conditional_step.parts.hpp"
#include "vorl_pipeline/utils/redaction.hpp"

namespace vorl::steps::conditional {
namespace {

using vp::Coro;

// The evaluation of the conditions on the inputs the state and the runtime context give.
py::object start_evaluation(py::handle self, py::handle state, py::handle runtime) {
    // The two views are built once and serve both validation and preparation. Validation comes
    // first, so a mapping it rejects raises before any input is prepared or any condition is
    // started. The result is still to be awaited by select_path.
    py::object state_dict = vorl::steps::state_view(state);
    py::object context_dict = vorl::steps::context_view(runtime);
    self.attr(VP_STR("_validate_mapped_inputs_from_dicts"))(state_dict, context_dict);
    py::object inputs = self.attr(VP_STR("_prepare_input_data_from_dicts"))(state_dict, context_dict, runtime);
    return self.attr(VP_STR("_evaluate_conditions"))(inputs);
}

// The condition results go as one list to the aggregator, and its answer is then checked against
// the branch keys. Errors from any of these stages are not handled here; evaluate_route turns them
// into the default route.
Coro select_path(py::object self, py::object state, py::object runtime) {
    py::object evaluating = start_evaluation(self, state, runtime);
    py::object results = co_await evaluating;
    py::object route = self.attr(VP_STR("condition_aggregator"))(results);
    co_return self.attr(VP_STR("_validate_and_return_route"))(route);
}

// The member for the case without conditions is a plain function whose list is returned directly,
// while the list evaluation is a coroutine and has to be awaited. An override must keep to the
// same kind.
Coro evaluate_conditions(py::object self, py::object inputs) {
    if (self.attr(VP_STR("condition")).is_none()) {
        co_return self.attr(VP_STR("_evaluate_no_condition"))(inputs);
    }
    py::object evaluating = self.attr(VP_STR("_evaluate_condition_list"))(inputs);
    co_return co_await evaluating;
}

// Without conditions the input values themselves are the results, in dictionary order: merged
// inputs {"a": 1, "b": 2} give [1, 2]. Mapped inputs take the place of merged ones when mapping
// specs exist.
py::object evaluate_no_condition(py::handle inputs) {
    py::object chosen = vp::truthy(inputs.attr(VP_STR("has_mapped_specs"))) ? inputs.attr(VP_STR("mapped"))
                                                                            : inputs.attr(VP_STR("merged"));
    // None and an empty mapping both give an empty list, which the aggregator still receives.
    if (chosen.is_none() || !vp::truthy(chosen)) {
        return py::list();
    }
    return py::list(chosen.attr("values")());
}

// The inputs one callable sees when conditions run concurrently: its own shallow copy of `merged`.
py::object own_inputs(py::handle condition, py::handle inputs) {
    // A component can share the inputs because condition_call copies its payload anyway, and an
    // object that is neither component nor callable is rejected there.
    if (is_component(condition) || !PyCallable_Check(condition.ptr())) {
        return py::reinterpret_borrow<py::object>(inputs);
    }
    // Only the top level is copied: a key one callable adds stays hidden from the others, but a
    // nested list or dictionary is still the same object for all of them.
    return VP_IMPORT("dataclasses", "replace")(inputs, py::arg("merged") = copy_of(inputs.attr(VP_STR("merged"))));
}

// One evaluation per condition, each on its own inputs, all made before any starts (closed again when
// making one fails).
py::tuple concurrent_evaluations(py::handle self, py::handle inputs) {
    py::object execute_condition = self.attr(VP_STR("_execute_condition"));
    py::list pending;
    try {
        for (py::handle condition : copy_list(self.attr(VP_STR("condition")))) {
            pending.append(execute_condition(condition, own_inputs(condition, inputs)));
        }
    } catch (py::error_already_set &) {
        // Coroutines already made but never started would be reported by Python as never awaited,
        // so they are closed before the original error goes on. The attribute check allows for
        // awaitables that have no close method.
        for (py::handle evaluation : pending) {
            if (py::hasattr(evaluation, "close")) {
                evaluation.attr("close")();
            }
        }
        throw;
    }
    return py::tuple(pending);
}

Coro evaluate_condition_list(py::object self, py::object inputs) {
    if (vp::truthy(self.attr(VP_STR("evaluate_concurrently")))) {
        py::object gathering = VP_IMPORT("vorl_core", "parallel_gather")(*concurrent_evaluations(self, inputs));
        py::object results = co_await gathering;
        co_return py::list(results);
    }
    // Iterating over a copy keeps the sequence fixed even if the step's condition list changes
    // while a condition is awaited.
    vp::LocalList conditions = copy_list(self.attr(VP_STR("condition")));
    vp::LocalList results;
    for (size_t i = 0; i < conditions.size(); ++i) {
        // Each evaluation is made only when its turn comes, so a failure ends the loop with no
        // later condition created. All of them receive the same inputs object, unlike in the
        // concurrent case.
        py::object evaluating = self.attr(VP_STR("_execute_condition"))(conditions[i], inputs);
        py::object result = co_await evaluating;
        results.append(result);
    }
    co_return results;
}

// The awaitable of one condition: a component's run on the mapped (or merged) inputs and the event
// emitter, or a callable on the merged inputs.
py::object condition_call(py::handle self, py::handle condition, py::handle inputs) {
    // The component check comes first, so a component that is also callable is still run through
    // its run method.
    if (is_component(condition)) {
        py::dict payload;
        if (vp::truthy(self.attr(VP_STR("input_map")))) {
            payload = copy_of(inputs.attr(VP_STR("mapped")));
        } else {
            payload = copy_of(inputs.attr(VP_STR("merged")));
            if (contains(payload, emitter_key())) {
                PyDict_DelItem(payload.ptr(), emitter_key().ptr());
            }
        }
        // Written after the copy, so the shared inputs stay unchanged and the step's emitter
        // replaces any input under the same key.
        payload[emitter_key()] = inputs.attr(VP_STR("event_emitter"));
        // The payload is spread into keyword arguments, so its keys must be strings.
        return condition.attr(VP_STR("run"))(**payload);
    }
    if (PyCallable_Check(condition.ptr())) {
        py::object merged = inputs.attr(VP_STR("merged"));
        // With no merged inputs the callable still gets a dictionary, so it can look up keys
        // without checking for None.
        if (merged.is_none()) {
            merged = py::dict();
        }
        return VP_IMPORT("vorl_pipeline.utils.async_utils", "execute_callable")(condition, merged);
    }
    vp::raise(vorl::errors::type_error(),
              "Invalid condition type: " + vp::safe_str(py::type::handle_of(condition)) +
                  ". Expected Component or Callable. Pass a Component or a callable and retry.");
}

// Sequential and concurrent evaluation both pass through this member, so an override affects both.
Coro execute_condition(py::object self, py::object condition, py::object inputs) {
    py::object running = condition_call(self, condition, inputs);
    co_return co_await running;
}

// The route is compared as the value it is, not as text: with the branch key "1", the integer 1
// does not match and the default key is returned.
py::object validate_and_return_route(py::handle self, py::handle route) {
    if (contains(self.attr(VP_STR("branches")), route)) {
        return py::reinterpret_borrow<py::object>(route);
    }
    // The route may carry data from the condition results, so its text is redacted before it
    // reaches the log.
    warn(self, "Condition aggregator returned logical route " + vorl::redaction::redact_secrets(quoted(route)) +
                   " which is not a valid branch key in step " + quoted(self.attr(VP_STR("name"))) + ". Returning " +
                   quoted(default_branch()) + ".");
    // The default key is returned without checking that such a branch exists; choose_branch does
    // that and raises if there is none.
    return py::reinterpret_borrow<py::object>(default_branch());
}

}  // namespace

void add_evaluation_members(vp::ClassBuilder &step) {
    step.def_async("select_path", "self, state, runtime", select_path,
                   {.doc = "The route key: the aggregated condition results when they name a branch, else "
                           "'__default__'."})
        .def_async("_evaluate_conditions", "self, inputs", evaluate_conditions)
        .def("_evaluate_no_condition", "self, inputs",
             [](py::handle, py::handle inputs) { return evaluate_no_condition(inputs); })
        .def_async("_evaluate_condition_list", "self, inputs", evaluate_condition_list)
        .def_async("_execute_condition", "self, cond, inputs", execute_condition)
        .def("_validate_and_return_route", "self, route",
             [](py::handle self, py::handle route) { return validate_and_return_route(self, route); });
}

}  // namespace vorl::steps::conditional
