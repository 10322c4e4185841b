// MapReduceStep: fans list and tuple inputs out into one map call per item, runs the calls at once and
// reduces their results, in item order, into one state key.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/asking_turn.hpp"
#include "vorl_pipeline/steps/fan_out.hpp"
#include "vorl_pipeline/steps/step_support.hpp"

#include <string>
#include <vector>

namespace {
namespace py = pybind11;
using vp::Coro;

const py::object &component() { return VP_IMPORT("vorl_core", "Component"); }

py::object checked_output_state(py::handle output_state) {
    if (!PyUnicode_Check(output_state.ptr())) {
        vp::raise(vorl::errors::type_error(),
                  "output_state must be a string, got a value of type " + vp::type_name(output_state) +
                      ". Pass the name of the state key that receives the reduced result and retry.");
    }
    if (PyUnicode_GET_LENGTH(output_state.ptr()) == 0) {
        vp::raise(vorl::errors::value_error(),
                  "output_state must not be empty. Pass the name of the state key that receives the reduced result "
                  "and retry.");
    }
    return py::reinterpret_borrow<py::object>(output_state);
}

void init(vp::Args &a) {
    py::object self = a["self"];
    VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep")
        .attr("__init__")(self, py::arg("name") = a["name"], py::arg("retry_config") = a["retry_config"],
                          py::arg("error_handler") = a["error_handler"], py::arg("cache") = a["cache"]);
    VP_IMPORT("vorl_pipeline.utils.has_inputs_mixin", "HasInputsMixin").attr("__init__")(self, a["input_map"]);
    py::object output_state = checked_output_state(a["output_state"]);
    py::object max_concurrency = vorl::steps::checked_max_concurrency(a["max_concurrency"]);
    py::object map_func = a["map_func"];
    self.attr(VP_STR("map_func")) = map_func;
    self.attr(VP_STR("reduce_func")) = a["reduce_func"];
    self.attr(VP_STR("output_state")) = output_state;
    self.attr(VP_STR("_max_concurrency")) = max_concurrency;
    self.attr(VP_STR("use_thread")) = a["use_thread"];
    self.attr(VP_STR("_cached_dispatch")) =
        vp::isinstance(map_func, component())
            ? py::object(py::none())
            : VP_IMPORT("vorl_pipeline.utils.async_utils", "make_sync_executor")(
                  map_func, py::arg("use_thread") = a["use_thread"]);
}

py::object output_state_keys(py::handle self) { return vorl::steps::own_output_state_keys(self); }

// What a failure description calls a map or reduce callable: the package's own functions (the default
// reduce function) are functions to its users, like theirs; anything else goes by its type's name.
std::string callable_kind(py::handle callable) {
    return Py_TYPE(callable.ptr()) == vp::function_type() ? "function" : vp::type_name(callable);
}

py::object get_error_context(py::handle self, py::handle exception, py::handle state) {
    return vorl::steps::error_context(self, exception, state,
                                      "Map function: " + callable_kind(self.attr(VP_STR("map_func"))) +
                                          ". Reduce function: " + callable_kind(self.attr(VP_STR("reduce_func"))));
}

// How a run makes its map calls: straight to the map function (a component's run, or the function through its
// cached executor), unless the step's class or the instance replaces `_apply_map` or `_dispatch` (looked up as
// `self.name` finds them), whose replacement is then called.
struct MapRoute {
    MapRoute(py::handle cls, py::handle self) {
        if (vp::overrides(self, cls, VP_STR("_apply_map"))) {
            apply_map = self.attr(VP_STR("_apply_map"));
        } else if (vp::overrides(self, cls, VP_STR("_dispatch"))) {
            dispatch = self.attr(VP_STR("_dispatch"));
        } else {
            py::object map_func = self.attr(VP_STR("map_func"));
            if (vp::isinstance(map_func, component())) {
                run = map_func.attr(VP_STR("run"));
            } else {
                dispatch = self.attr(VP_STR("_cached_dispatch"));
            }
        }
    }

    py::object apply_map;  // the replacing `_apply_map`, or null
    py::object dispatch;   // the replacing `_dispatch` or the function's executor, or null
    py::object run;        // the component's run, or null
};

// The awaitable of one map call: a component's run, or the function through its cached executor.
py::object map_call(py::handle self, py::handle input_item) {
    py::object map_func = self.attr(VP_STR("map_func"));
    return vp::isinstance(map_func, component()) ? vp::call_with_keywords(map_func.attr(VP_STR("run")), input_item)
                                                 : vp::call(self.attr(VP_STR("_cached_dispatch")), input_item);
}

// The awaitable of one map call made the way `route` says, without its permit; `_apply_map`'s is bounded by
// `semaphore` itself.
py::object route_call(const MapRoute &route, py::handle input_item, py::handle semaphore) {
    if (route.apply_map) {
        return vp::call(route.apply_map, input_item, semaphore);
    }
    return route.run ? vp::call_with_keywords(route.run, input_item) : vp::call(route.dispatch, input_item);
}

// What `_apply_map(input_item, semaphore)` awaits, made the way `route` says.
py::object bounded_map_call(const MapRoute &route, py::handle input_item, py::handle semaphore) {
    py::object call = route_call(route, input_item, semaphore);
    return route.apply_map
               ? call
               : vorl::steps::holding_permit(py::reinterpret_borrow<py::object>(semaphore), call).into_python();
}

// One map call per item, in item order, all made before the first starts (closed again when making one
// fails); `attempts` gets them. Under `asking_config` (in a graph task, turn_keeping_config) each runs in its
// item's turn to ask (asking_turn.hpp), inside its permit, from its start again when it asked out of turn (through
// the replacing `_apply_map`, else `_dispatch`), unless an item before it stopped at a question.
py::list map_calls(py::handle cls, py::handle self, py::handle items, py::handle semaphore, py::handle asking_config,
                   py::list &attempts) {
    const MapRoute route(cls, self);
    py::list calls;
    try {
        if (asking_config.is_none()) {
            for (py::handle item : items) {
                attempts.append(bounded_map_call(route, item, semaphore));
            }
            return attempts;
        }
        py::object anew = route.apply_map ? route.apply_map : self.attr(VP_STR("_dispatch"));
        py::object permits = route.apply_map ? py::object(py::none()) : py::reinterpret_borrow<py::object>(semaphore);
        py::object gathering = vorl::steps::new_gathering(asking_config, self.attr(VP_STR("name")));
        for (py::handle item : items) {
            py::object attempt = route_call(route, item, semaphore);
            attempts.append(attempt);
            py::object again_args =
                route.apply_map ? py::object(py::make_tuple(item, semaphore)) : py::object(py::make_tuple(item));
            calls.append(
                vorl::steps::run_in_turn(vorl::steps::next_member_turn(gathering), permits, attempt, anew, again_args)
                    .into_python());
        }
    } catch (py::error_already_set &e) {
        vp::HandlingScope handling(e.value());
        vorl::steps::close_coroutines(calls);
        vorl::steps::close_coroutines(attempts);
        throw;
    }
    return calls;
}

// One map call per item of the step's fanned-out inputs, bounded by one semaphore for the run.
py::list map_calls_for(py::handle cls, py::handle self, py::handle state, py::handle runtime, py::handle asking_config,
                       py::list &attempts) {
    py::object items = self.attr(VP_STR("_prepare_mapped_inputs_for_each_item"))(vorl::steps::state_view(state), runtime);
    return map_calls(cls, self, items, vorl::steps::run_semaphore(self.attr(VP_STR("_max_concurrency"))), asking_config,
                     attempts);
}

Coro execute(py::object cls, py::object self, py::object state, py::object runtime, py::object config) {
    vp::LocalList attempts;
    vp::Local asking_config = vorl::steps::turn_keeping_config();
    vp::Coro gathering =
        vorl::steps::gather_members(asking_config, map_calls_for(cls, self, state, runtime, asking_config, attempts));
    vp::Local results;
    try {
        results = co_await std::move(gathering);
    } catch (py::error_already_set &e) {
        vp::HandlingScope handling(e.value());
        vorl::steps::close_coroutines(attempts);  // map calls that never got their turn
        throw;
    }
    vp::Local reduced = self.attr(VP_STR("reduce_func"))(results);
    if (vp::truthy(VP_IMPORT("asyncio", "iscoroutine")(reduced))) {
        reduced = co_await reduced;
    }
    py::dict update;
    update[self.attr(VP_STR("output_state"))] = reduced;
    co_return update;
}

Coro apply_map(py::object self, py::object input_item, py::object sem) {
    Coro bounded = vorl::steps::holding_permit(sem, self.attr(VP_STR("_dispatch"))(input_item));
    co_return co_await std::move(bounded);
}

Coro dispatch(py::object self, py::object input_item) {
    py::object call = map_call(self, input_item);
    co_return co_await call;
}

void validate_grouped_lookup_inputs(py::handle self, py::handle state, py::handle runtime) {
    py::list missing = self.attr(VP_STR("_collect_missing_lookup_keys"))(state, runtime, py::arg("grouped_only") = true);
    if (!missing.empty()) {
        vp::raise(vorl::errors::key_error(),
                  "Missing grouped input keys in state/config: " + vorl::steps::quoted_list(missing) +
                      ". Add these keys to the state or config and retry.");
    }
}

// The argument dictionaries of the map calls: list and tuple values (not wrapped in a Group) fan out
// by position, every other value goes whole into each item.
py::object prepare_mapped_inputs_for_each_item(py::handle self, py::handle state, py::handle runtime) {
    self.attr(VP_STR("_validate_grouped_lookup_inputs"))(state, runtime);
    py::dict resolved = self.attr(VP_STR("_prepare_inputs"))(state, runtime);
    py::object input_map = self.attr(VP_STR("input_map"));
    py::handle group = VP_IMPORT("vorl_pipeline.types", "Group");
    py::list fan_out;
    std::vector<size_t> lengths;
    for (auto [argument, value] : resolved) {
        const bool sequence = PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
        if (sequence && !vp::isinstance(input_map[argument], group)) {
            fan_out.append(argument);
            lengths.push_back(py::len(value));
        }
    }
    py::list items;
    if (fan_out.empty()) {
        items.append(resolved);
        return items;
    }
    for (size_t length : lengths) {
        if (length != lengths.front()) {
            py::list found;
            for (size_t each : lengths) {
                found.append(each);
            }
            vp::raise(vorl::errors::value_error(),
                      "All fan-out iterable inputs must have the same length. Found lengths: " + vp::safe_repr(found) +
                          ". Pass iterables of equal length and retry.");
        }
    }
    for (size_t position = 0; position < lengths.front(); ++position) {
        py::dict item;
        for (auto [argument, value] : resolved) {
            item[argument] = vorl::steps::contains(fan_out, argument) ? py::object(value[py::int_(position)])
                                                                      : py::reinterpret_borrow<py::object>(value);
        }
        items.append(item);
    }
    return items;
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.map_reduce_step", false) {
    module.doc() = "The step that maps a function over fanned-out inputs at once and reduces the results.";
    py::object keep_results = vp::def(module, "_keep_results", "results", [](py::object results) { return results; },
                                      {.doc = "The default reduce function: the map results unchanged."});

    vp::ClassBuilder step(module, "MapReduceStep",
                          py::make_tuple(VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep"),
                                         VP_IMPORT("vorl_pipeline.utils.has_inputs_mixin", "HasInputsMixin")));
    step.doc("Calls `map_func` once per item of its fanned-out inputs (list and tuple arguments go by position, a "
             "Group and every other value whole to each item), at most `max_concurrency` calls at a time, and writes "
             "`reduce_func` of the results, in item order, under `output_state`.")
        .annotate("map_func", vp::TypeNames{{"Component", component()}}("Component | Callable[[dict[str, Any]], Any]"))
        .annotate("reduce_func", "Callable[[list[Any]], Any]")
        .annotate("output_state", "str")
        .annotate("use_thread", "bool")
        .def("__init__",
             vp::Signature("self, name, output_state, map_func, reduce_func=_keep_results, input_map=None, "
                           "retry_config=None, error_handler=None, cache=None, max_concurrency=None, use_thread=True")
                 .def("reduce_func", keep_results),
             init)
        .def_property("output_state_keys", output_state_keys, {.doc = "The one key the step writes."})
        .def("_get_error_context", "self, exception, state", get_error_context)
        .def_async("execute", "self, state, runtime, config=None", vp::Captures{vp::defining_class()}, execute,
                   {.doc = "Runs the map calls at once and returns {output_state: reduce_func(results)}."})
        .def_async("_apply_map", "self, input_item, sem=None", apply_map)
        .def_async("_dispatch", "self, input_item", dispatch)
        .def("_prepare_mapped_inputs_for_each_item", "self, state, runtime", prepare_mapped_inputs_for_each_item)
        .def("_validate_grouped_lookup_inputs", "self, state, runtime", validate_grouped_lookup_inputs);
    step.build();
}
