// MapReduceStep members: the run, one map call per item made the way the step's members say, at most
// `max_concurrency` at a time and each in its turn to ask, and the reduction of their results.
#include "vorl_pipeline/steps/asking_turn.hpp"
#include "vorl_pipeline/steps/fan_out.hpp"
#include "vorl_pipeline/steps/map_reduce_step.parts.hpp"
#include "vorl_pipeline/steps/step_support.hpp"

namespace vorl::steps::map_reduce {
namespace {
namespace py = pybind11;
using vp::Coro;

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
    py::object items =
        self.attr(VP_STR("_prepare_mapped_inputs_for_each_item"))(vorl::steps::state_view(state), runtime);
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

}  // namespace

void add_execution_members(vp::ClassBuilder &step) {
    step.def_async("execute", "self, state, runtime, config=None", vp::Captures{vp::defining_class()}, execute,
                   {.doc = "Runs the map calls at once and returns {output_state: reduce_func(results)}."})
        .def_async("_apply_map", "self, input_item, sem=None", apply_map)
        .def_async("_dispatch", "self, input_item", dispatch);
}

}  // namespace vorl::steps::map_reduce
