// The DM adapter's routing attempt: one choice question over the routes that pass the filter, the decision
// model's answer cut down to them, and the fallback output when it chooses none.
#include "vorl_pipeline/router/backend/native/dm_router/dm_router_adapter.parts.hpp"

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend/native/adapter_support.hpp"
#include "vorl_pipeline/router/instance_check.hpp"

#include <utility>

namespace vorl::router::dm {

using vp::Coro;

namespace {

// Runs one routing attempt of the DM adapter. The criteria that pass the filter become the options
// of a single choice question about a state built from the source, and the model's output is read
// under the same question key. The answer check yields either a choice answer limited to the
// offered routes, which becomes a RouterOutput, or a FallbackReason, which goes to the fallback.
// The attempt calls these steps as methods of the instance, so a subclass can replace one of them.
const py::object &router_output() { return VP_IMPORT("vorl_pipeline.router.schema", "RouterOutput"); }

// PySequence_Contains answers -1 with a Python error set, for example for an unhashable item
// looked up in a dict; that is thrown on, not read as "absent".
bool contains(py::handle container, py::handle item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

}  // namespace

namespace {

// The route criteria that pass the filter, in their order (all of them for an absent or empty filter), in a
// dict of their own.
py::dict offered_criteria(py::handle route_criteria, py::handle route_filter) {
    const bool filtered = vp::truthy(route_filter);
    // The one-step copy is kept to exact dicts; a dict subclass or another mapping goes through
    // its own `items()`, which it may override.
    if (!filtered && PyDict_CheckExact(route_criteria.ptr())) {
        return py::reinterpret_steal<py::dict>(vp::steal_checked(PyDict_Copy(route_criteria.ptr())).release());
    }
    py::dict offered;
    for (py::handle entry : route_criteria.attr("items")()) {
        py::object route = entry[py::int_(0)];
        // Criteria {"faq": None, "chat": "small talk"} with the filter {"chat"} give {"chat":
        // "small talk"}.
        if (!filtered || contains(route_filter, route)) {
            offered[route] = entry[py::int_(1)];
        }
    }
    return offered;
}

// The decision model's call for `source`, asking one choice question over `criteria`.
py::object decision_call(py::handle self, py::handle source, py::handle criteria) {
    py::object state = vp::call_method(self, VP_STR("_build_state"), source);
    py::dict questions;
    // `select_attempt` reads the answer under this same key, so the two uses must stay equal.
    questions[VP_STR(kRouteQuestionKey)] =
        vp::call_method(VP_IMPORT("vorl_inference.schema", "DMQuestion"), VP_STR("choice"),
                        py::getattr(self, VP_STR("instructions")), criteria);
    return vp::call_method_with_names(self, VP_STR("_invoke_dm"), VP_CACHED(py::make_tuple(VP_STR("hyperparameters"))),
                                      state, questions, py::getattr(self, VP_STR("hyperparameters")));
}

}  // namespace

Coro select_attempt(py::object self, py::object source, py::object route_filter) {
    // Taken once, before the model is awaited: the same dict supplies the question's options and
    // later checks the answer, so both see the same routes even if the adapter's criteria change
    // meanwhile.
    vp::Local criteria = offered_criteria(self.attr(VP_STR("route_criteria")), route_filter);
    // Building the call is outside the guard: arguments the component cannot take are the caller's error.
    vp::Coro guarded =
        router::guarded_model_call(decision_call(self, source, criteria), self.attr(VP_STR("_logger")),
                                   "An error occurred while invoking the decisions model: ", router::invoke_error());
    py::object output = co_await std::move(guarded);
    // On failure the guard answers the very INVOKE_ERROR object passed to it, so identity tells a
    // failed call from a model output. There is no token usage then, and `_fallback` takes its
    // default of None.
    if (output.is(router::invoke_error())) {
        co_return self.attr(VP_STR("_fallback"))(output);
    }
    py::object answer = router::value_under(py::getattr(output, VP_STR("answers")), VP_STR(kRouteQuestionKey));
    py::object checked = vp::call_method(self, VP_STR("_extract_answer"), answer, criteria);
    py::object token_usage = py::getattr(output, VP_STR("token_usage"));
    // `_extract_answer` returns either a reason or an answer, so the result's type picks the path.
    // The model did answer here, so its token usage goes into the fallback too.
    if (vp::isinstance(checked, router::fallback_reason())) {
        co_return vp::call_method(self, VP_STR("_fallback"), checked, token_usage);
    }
    static const py::object &fields =
        VP_CACHED(py::make_tuple(VP_STR("route"), VP_STR("score"), VP_STR("scores"), VP_STR("token_usage")));
    co_return vp::call_with_names(router_output(), fields, py::getattr(checked, VP_STR("choice")),
                                  py::getattr(checked, VP_STR("confidence")),
                                  py::getattr(checked, VP_STR("probabilities")), token_usage);
}

py::object fallback(py::handle self, py::handle reason, py::handle token_usage) {
    py::object default_route = self.attr(VP_STR("default_route"));
    // Without a default route the caller gets neither the reason nor the token usage, just None.
    if (default_route.is_none()) {
        return py::none();
    }
    return router_output()(py::arg("route") = default_route, py::arg("fallback_reason") = reason,
                           py::arg("token_usage") = token_usage);
}

py::object build_state(py::handle source) {
    if (PyUnicode_Check(source.ptr()) || PyDict_Check(source.ptr())) {
        return py::reinterpret_borrow<py::object>(source);
    }
    if (PyTuple_Check(source.ptr())) {
        // ("a", "b") becomes "a\nb"; an empty tuple passes the loop and joins to the empty text; a
        // tuple with one item that is no text falls through to the error.
        bool all_text = true;
        for (py::handle item : source) {
            all_text = all_text && PyUnicode_Check(item.ptr());
        }
        if (all_text) {
            return py::str(kTextSourceSeparator).attr("join")(source);
        }
    }
    vp::raise(vorl::errors::value_error(),
              "DMRouter only supports text or dict sources. Pass a string or a dict and retry.");
}

py::object extract_answer(py::handle self, py::handle answer, py::handle criteria) {
    py::object logger = self.attr(VP_STR("_logger"));
    // A missing answer ends here as well, since `value_under` gives None for a dict without the
    // question's key.
    if (!router::is_instance_of(answer, VP_IMPORT("vorl_inference.schema", "ChoiceAnswer"))) {
        logger.attr("warning")("The decisions model returned no choice answer for the route: " +
                               vorl::redaction::redact_secrets(vp::safe_repr(answer)) + ".");
        return router::no_answer();
    }
    py::object choice = answer.attr(VP_STR("choice"));
    // A choice that is no string names no offered route (and may not even be hashable).
    if (!PyUnicode_Check(choice.ptr()) || !contains(criteria, choice)) {
        logger.attr("warning")("The decisions model returned an unknown route: " +
                               vorl::redaction::redact_secrets(vp::safe_repr(choice)) + ".");
        return router::unknown_route();
    }
    py::object probabilities = answer.attr(VP_STR("probabilities"));
    py::dict offered;
    // Keeps the probabilities of offered routes without rescaling them: with "a" and "b" offered,
    // {"a": 0.6, "b": 0.3, "c": 0.1} leaves 0.6 and 0.3, which no longer sum to 1.
    const auto offer = [&](py::handle route, py::handle probability) {
        if (PyUnicode_Check(route.ptr()) && contains(criteria, route)) {
            offered[route] = probability;
        }
    };
    if (PyDict_CheckExact(probabilities.ptr())) {
        for (auto [route, probability] : py::reinterpret_borrow<py::dict>(probabilities)) {
            offer(route, probability);
        }
    } else {
        for (py::handle entry : probabilities.attr("items")()) {
            offer(entry[py::int_(0)], entry[py::int_(1)]);
        }
    }
    // `offered` takes its entries from `probabilities` alone, so equal lengths mean nothing was
    // dropped and the answer can go back as it is. In the example above, 2 against 3 leads to the
    // copy below.
    if (py::len(offered) == py::len(probabilities)) {
        return py::reinterpret_borrow<py::object>(answer);
    }
    py::dict update;
    update["probabilities"] = offered;
    return answer.attr("model_copy")(py::arg("update") = update);
}

}  // namespace vorl::router::dm
