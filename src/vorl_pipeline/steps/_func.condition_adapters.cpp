// Condition adapters: a callable condition wrapped so that its result reads as a route text or a
// judgement, and the aggregator that reads a component condition's results as route texts.
#include "vorl_pipeline/steps/_func.parts.hpp"

namespace vorl::steps::factories {
namespace {
using vp::Coro;

// The wrapped condition's result for `state`, awaited when the condition is async or returns an awaitable.
Coro evaluate(py::object condition, py::object state) {
    py::object running = VP_IMPORT("vorl_pipeline.utils.async_utils", "execute_callable")(condition, state);
    co_return co_await running;
}

// The lower-cased text form: booleans and their texts in any letter case read "true" or "false".
py::object route_text(py::handle result) { return py::str(result).attr("lower")(); }

}  // namespace

py::object string_condition(py::object condition) {
    return vp::make_async_function("string_condition", "if_else.<locals>.string_condition", kModule, "state",
                                   vp::Captures{std::move(condition)},
                                   [](py::object condition, py::object state) -> Coro {
                                       Coro evaluating = evaluate(std::move(condition), std::move(state));
                                       py::object result = co_await std::move(evaluating);
                                       co_return route_text(result);
                                   });
}

py::object bool_condition(py::object condition) {
    return vp::make_async_function("bool_condition", "guard.<locals>.bool_condition", kModule, "state",
                                   vp::Captures{std::move(condition)},
                                   [](py::object condition, py::object state) -> Coro {
                                       // The guard step judges the result, texts "true"/"false" included.
                                       Coro evaluating = evaluate(std::move(condition), std::move(state));
                                       co_return co_await std::move(evaluating);
                                   });
}

py::object string_key_condition(py::object key) {
    return vp::make_function(
        "string_key_condition", "toggle.<locals>.string_key_condition", kModule, "state", vp::Captures{std::move(key)},
        [](py::handle key, py::object state) { return py::bool_(vp::truthy(state.attr("get")(key))); });
}

// Route texts of component conditions, read like those of callables: one lower-cased text per result.
py::object lower_case_aggregator() {
    return VP_CACHED(vp::make_function("lower_case_routes", "if_else.<locals>.lower_case_routes", kModule, "results",
                                       [](py::handle results) {
                                           py::list texts;
                                           for (py::handle result : results) {
                                               texts.append(route_text(result));
                                           }
                                           return py::str(";").attr("join")(texts);
                                       }));
}

}  // namespace vorl::steps::factories
