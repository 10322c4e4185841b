// WhileDoStep members: the condition node's work, evaluating a Component or callable condition once and
// jumping back to the loop's entry while it holds.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/steps/while_do_step.parts.hpp"
#include "vorl_pipeline/utils/async_utils.hpp"

#include <string>

namespace vorl::steps::while_do {

// Empty until the module's definition has built the class. A py::handle owns nothing; the
// reference released there is what keeps the class alive.
py::handle while_do_class;

namespace {
using vp::Coro;

// drop_emitter spells the same key as a C string, so the two must change together.
py::handle emitter_key() { return VP_STR("event_emitter"); }

// Gives None, not an error, when there is no runtime, when its context is absent or not a
// dictionary, and when the dictionary has no emitter. A context held in an object with attributes
// therefore yields None even if it has an event_emitter attribute.
py::object event_emitter_of(py::handle runtime) {
    if (runtime.is_none() || !vp::truthy(runtime)) {
        return py::none();
    }
    py::object context = py::getattr(runtime, VP_STR("context"), py::none());
    if (!PyDict_Check(context.ptr())) {
        return py::none();
    }
    return context.attr("get")(emitter_key());
}

// (truthy, "true" or "false") of a condition's result: a bool, or the text true or false in any case.
py::tuple normalize(py::handle result, const char *lead) {
    const std::string ending = ". Make the condition return one of these values and retry.";
    if (PyUnicode_Check(result.ptr())) {
        // Case is ignored but spaces are not: "TRUE" gives (True, "true"), while " true" or "yes"
        // raises a value error that shows the text.
        py::str lowered = result.attr("lower")();
        if (PyUnicode_CompareWithASCIIString(lowered.ptr(), kTrue) == 0) {
            return py::make_tuple(py::bool_(true), lowered);
        }
        if (PyUnicode_CompareWithASCIIString(lowered.ptr(), kFalse) == 0) {
            return py::make_tuple(py::bool_(false), lowered);
        }
        vp::raise(vorl::errors::value_error(),
                  std::string(lead) + " 'true' or 'false', got " + std::string(py::repr(result)) + ending);
    }
    // Truthiness is not enough: 1, 0 or None is no bool and ends in the error below, so a
    // condition that forgets its return statement fails instead of quietly ending the loop.
    if (PyBool_Check(result.ptr())) {
        const bool value = result.ptr() == Py_True;
        return py::make_tuple(py::bool_(value), py::str(value ? kTrue : kFalse));
    }
    vp::raise(vorl::errors::value_error(), std::string(lead) + " bool or 'true'/'false' string" + ending);
}

// An absent key is no error: PyDict_PopString answers 0 for it and a negative number just for a
// failure. The null pointer means the removed value is not wanted.
void drop_emitter(py::dict &inputs) {
    if (PyDict_PopString(inputs.ptr(), "event_emitter", nullptr) < 0) {
        throw py::error_already_set();
    }
}

// A new dictionary of the entries of `first`, then of `second`.
py::dict merged(py::handle first, py::handle second) {
    // On a duplicate key the second wins: {"n": 1} and {"n": 2} give {"n": 2}. Callers pass the
    // state first, so the context overrides it, and since the result is new, neither is changed by
    // later edits.
    py::dict out;
    for (py::handle part : {first, second}) {
        if (PyDict_Update(out.ptr(), part.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    return out;
}

// The running call of a Component condition, with its inputs mapped from the state and context.
py::object start_component(py::handle self, py::handle condition, py::handle state_dict, py::handle context_dict,
                           py::handle event_emitter) {
    // With an input map the component gets the mapped inputs alone; without one it gets the whole
    // state and context.
    py::dict inputs = vp::truthy(self.attr(VP_STR("input_map")))
                          ? py::dict(self.attr(VP_STR("_prepare_inputs_from_dicts"))(state_dict, context_dict,
                                                                                     py::arg("safe") = false))
                          : merged(state_dict, context_dict);
    drop_emitter(inputs);
    // Set in every case, as None when there is no emitter, so a state or context entry of that
    // name does not reach the component.
    inputs[emitter_key()] = event_emitter;
    return condition.attr(VP_STR("run"))(**inputs);
}

// The inputs of a callable condition: the whole state and context, mapped inputs over them.
py::dict callable_inputs(py::handle self, py::handle state_dict, py::handle context_dict, py::handle event_emitter) {
    // Unlike a component, a callable still sees the unmapped entries: state {"n": 1} with mapped
    // inputs {"limit": 3} gives both n and limit.
    py::dict inputs = merged(state_dict, context_dict);
    if (vp::truthy(self.attr(VP_STR("input_map")))) {
        inputs.attr("update")(
            self.attr(VP_STR("_prepare_inputs_from_dicts"))(state_dict, context_dict, py::arg("safe") = false));
    }
    // Done after the mapped inputs are laid over, so an entry of that name from any of the three
    // sources goes. The key returns just for a real emitter; otherwise the callable finds it
    // absent, not None.
    drop_emitter(inputs);
    if (vp::truthy(event_emitter)) {
        inputs[emitter_key()] = event_emitter;
    }
    return inputs;
}

// The arguments are taken by value because a coroutine keeps such parameters in its own frame
// while it is suspended; a borrowed handle could outlive its object.
Coro evaluate_component(py::object self, py::object condition, py::object state_dict, py::object context_dict,
                        py::object event_emitter, py::object runtime) {
    py::object running = start_component(self, condition, state_dict, context_dict, event_emitter);
    py::object result = co_await running;
    co_return normalize(result, "Component condition must return");
}

// A coroutine function's call is awaited on the loop; any other callable runs in a worker thread.
Coro evaluate_callable(py::object self, py::object condition, py::object state_dict, py::object context_dict,
                       py::object event_emitter, py::object runtime) {
    // Filled in by start_callable and read after the first await.
    bool in_worker = false;
    vp::Local result = vorl::async_utils::start_callable(
        condition, callable_inputs(self, state_dict, context_dict, event_emitter), in_worker);
    result = co_await result;
    // A plain callable may hand back an awaitable, as a lambda calling an async function does. The
    // worker thread has then merely created it, so it is awaited here to get the real result.
    if (in_worker && vorl::async_utils::is_awaitable(result)) {
        result = co_await result;
    }
    co_return normalize(result, "Callable condition must return");
}

// The evaluation members a subclass or an instance may replace; run here while none is replaced.
vp::OwnMembers &evaluation_members() {
    static vp::OwnMembers members{VP_STR("_get_event_emitter"), VP_STR("_evaluate_component"),
                                  VP_STR("_evaluate_callable")};
    return members;
}

// The condition node's work: evaluate once; jump back to the entry while the condition holds.
Coro execute(py::object self, py::object state, py::object runtime, py::object config) {
    // One answer covers the three members: if a subclass or the instance replaces any of them, the
    // emitter lookup and the evaluation both go through Python attributes, so the replacement is
    // called. Otherwise the C++ functions are called directly.
    const bool own_evaluation = evaluation_members().inherited(self, while_do_class);
    vp::Local state_dict = vorl::steps::state_view(state);
    vp::Local emitter = own_evaluation ? event_emitter_of(runtime) : self.attr(VP_STR("_get_event_emitter"))(runtime);
    vp::Local context_dict = vorl::steps::context_view(runtime);
    vp::Local condition = VP_FIELD(self, "condition");
    const bool component = vp::isinstance(condition, component_type());
    vp::Local outcome;
    if (own_evaluation) {
        // The conditional picks between two function pointers, so both functions must keep the
        // same parameter list.
        Coro evaluating = (component ? evaluate_component : evaluate_callable)(self, condition, state_dict,
                                                                               context_dict, emitter, runtime);
        outcome = co_await std::move(evaluating);
    } else {
        py::object evaluating = self.attr(component ? VP_STR("_evaluate_component") : VP_STR("_evaluate_callable"))(
            condition, state_dict, context_dict, emitter, runtime);
        outcome = co_await evaluating;
    }
    // Read as the pair normalize builds, whether the condition holds and its text; a replaced
    // member has to give the same shape.
    py::tuple evaluated(outcome);
    py::object update = py::none();
    py::object key = VP_FIELD(self, "output_state");
    // The text is stored, not the bool: with output_state "again" and a true condition the update
    // is {"again": "true"}. Without a key the update stays None.
    if (vp::truthy(key)) {
        py::dict payload;
        payload[key] = evaluated[1];
        update = payload;
    }
    // The Command's target is the entry node, which bears the step's own name. A finished loop
    // must return the plain update instead: the wiring passes any Command on as it is and turns
    // other results into the jump out of the loop.
    if (vp::truthy(evaluated[0])) {
        co_return command_type()(py::arg("goto") = VP_FIELD(self, "name"), py::arg("update") = update);
    }
    co_return update;
}

Coro execute_direct(py::object self, py::object state, py::object runtime, py::object config) {
    vp::raise(vorl::errors::not_implemented_error(),
              "WhileDoStep cannot be executed directly; it requires graph routing. Run it as part of a pipeline.");
    // Not reached, but the co_return is what makes this function a coroutine, as its return type
    // requires.
    co_return py::none();
}

}  // namespace

// The three underscore names must match those in evaluation_members, or a replacement would go
// unnoticed by execute. They are bound to the same functions that execute calls directly, so both
// routes give the same result.
void add_evaluation_members(vp::ClassBuilder &step) {
    step.def_async("execute", "self, state, runtime, config=None", execute,
                   {.doc = "Evaluates the condition once: a Command back to the loop's entry while it holds, "
                           "else the update of the output key."})
        .def("_get_event_emitter", "self, runtime",
             [](py::handle, py::handle runtime) { return event_emitter_of(runtime); })
        .def_async("_evaluate_component", "self, condition, state_dict, context_dict, event_emitter, runtime",
                   evaluate_component)
        .def_async("_evaluate_callable", "self, condition, state_dict, context_dict, event_emitter, runtime",
                   evaluate_callable)
        .def_async("execute_direct", "self, state, runtime, config=None", execute_direct);
}

}  // namespace vorl::steps::while_do
