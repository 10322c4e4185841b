// The order in which the members of a gathering (the branches of a squashed parallel step, the items of a
// map-reduce step) ask the run's caller their questions.
//
// The members share one graph task, whose answers the graph library hands out by the order of the interrupt()
// calls made in it. So a member asks only once the members before its own, at every enclosing level, have
// ended. The order of the questions, and so which answer is whose, is then the same in every run of the node
// whatever the timing, after a restart too. Outside a gathering nothing waits.
//
// A step that asks through the run (an interrupt step, a nested pipeline) waits for its turn before it asks.
// Code that calls interrupt() itself cannot be waited for: the task's interrupt counter, as the members see it,
// refuses a question asked out of turn with _AskedOutOfTurn, and the member runs again from its start once the
// members before it have ended, as a resumed node runs again up to its question. So members asking out of turn
// run one after another. One is not run again when a member before it in the same graph task stopped at a
// question: the node stops at that question, and the member's own, asked again, would go unshown.
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/steps/fan_out.hpp"
#include "vorl_pipeline/steps/gathering.hpp"
#include "vorl_pipeline/steps/nested_calls.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/langgraph_internals.hpp"

#include <cstddef>

namespace vorl::steps {
namespace py = pybind11;

inline py::handle asked_out_of_turn() { return VP_IMPORT(kAskingTurnModule, "_AskedOutOfTurn"); }
inline py::handle turn_keeping_counter() { return VP_IMPORT(kAskingTurnModule, "_TurnKeepingCounter"); }
inline py::handle run_config_var() { return vorl::langgraph::imported<vorl::langgraph::kChildRunnableConfig>(); }

// A gathering with no members yet, made by a run of the gathering step `name` whose members run under `config`
// (turn_keeping_config). In a graph task the run counts as a call there, and its members' nested calls are named
// after it (nested_calls.hpp).
inline py::object new_gathering(py::handle config, py::handle name) {
    py::object scratchpad = task_scratchpad(config);
    py::object counter = scratchpad.is_none() ? scratchpad : scratchpad.attr(VP_STR(vorl::langgraph::kInterruptCounterField));
    py::object scope = scratchpad.is_none() ? py::object(py::str(""))
                                            : py::object(py::str(counted_call(calls_in_task(scratchpad), name) + "["));
    return py::make_tuple(py::list(), py::list(), counter, current_turn(), scratchpad, scope,
                          py::dict());  // GatheringField
}

// Adds a member to `gathering` and returns its turn, inside the current turn. `key` names the member's nested
// calls; its index when null.
inline py::object next_member_turn(py::handle gathering, py::handle key = py::handle()) {
    py::list states = member_states(gathering);
    py::int_ index(py::len(states));
    py::object turn = py::make_tuple(gathering, index, key ? key : index);
    states.append(py::int_(static_cast<long>(kRunning)));
    return turn;
}

// Whether every member of `gathering` before the one at `index` has ended.
inline bool earlier_ended(py::handle gathering, size_t index) {
    for (size_t earlier = 0; earlier < index; ++earlier) {
        if (member_state(gathering, earlier) == kRunning) {
            return false;
        }
    }
    return true;
}

// Whether every member before the current one, at every enclosing level, has ended.
inline bool earlier_members_ended() {
    for (py::object turn = current_turn(); !turn.is_none(); turn = enclosing_turn(turn_gathering(turn))) {
        if (!earlier_ended(turn_gathering(turn), turn_index(turn))) {
            return false;
        }
    }
    return true;
}

// Whether a member before the current one, at an enclosing level in the same graph task, ended at a question.
inline bool earlier_member_stopped_at_question() {
    py::object turn = current_turn();
    if (turn.is_none()) {
        return false;
    }
    py::object counter = gathering_counter(turn_gathering(turn));
    for (; !turn.is_none() && gathering_counter(turn_gathering(turn)).is(counter);
         turn = enclosing_turn(turn_gathering(turn))) {
        for (size_t earlier = 0; earlier < turn_index(turn); ++earlier) {
            if (member_state(turn_gathering(turn), earlier) == kEndedAtQuestion) {
                return true;
            }
        }
    }
    return false;
}

// Waits until every member before the current one, at every enclosing level, has ended: woken at each end of a
// member of the gathering it waits in, it looks again.
inline vp::Coro wait_for_turn_to_ask() {
    vp::Local turn = current_turn();
    vp::Local waiting;
    while (!turn.is_none()) {
        while (!earlier_ended(turn_gathering(turn), turn_index(turn))) {
            waiting = VP_IMPORT("asyncio", "get_running_loop")().attr("create_future")();
            waiting_members(turn_gathering(turn)).append(waiting);
            co_await waiting;
        }
        turn = enclosing_turn(turn_gathering(turn));
    }
    co_return py::none();
}

// The run configuration the members of a gathering run under: the current one with the task's interrupt
// counter keeping turns. The current one itself when its counter keeps them already, None outside a graph task
// (nothing there can ask).
inline py::object turn_keeping_config() {
    py::object config = vp::context_value(run_config_var());
    py::object scratchpad = task_scratchpad(config);
    if (scratchpad.is_none()) {
        return scratchpad;
    }
    py::object counter = scratchpad.attr(VP_STR(vorl::langgraph::kInterruptCounterField));
    if (vp::isinstance(counter, turn_keeping_counter())) {
        return config;
    }
    py::dict keeping_configurable = VP_IMPORT("builtins", "dict")(run_configurable(config));
    keeping_configurable[VP_STR(vorl::langgraph::kScratchpadKey)] = VP_IMPORT("dataclasses", "replace")(
        scratchpad, py::arg(vorl::langgraph::kInterruptCounterField) = turn_keeping_counter()(counter));
    py::dict keeping = VP_IMPORT("builtins", "dict")(config);
    keeping[VP_STR("configurable")] = keeping_configurable;
    return keeping;
}

// The index of the task's next interrupt() call, once every member before the current one has ended.
inline py::object count_question_in_turn(py::handle counter) {
    if (!earlier_members_ended()) {
        vp::raise(asked_out_of_turn(), "A question was asked before the members of the gathering ahead of it ended.");
    }
    return counter.attr(VP_STR("_counter"))();
}

// Ends the member of `turn`, at a question or not: records how, wakes the members waiting in its gathering and
// restores the turn it replaced.
inline void end_member(py::handle turn, bool at_question, py::handle asking_token) {
    py::object gathering = turn_gathering(turn);
    py::int_ state(static_cast<long>(at_question ? kEndedAtQuestion : kEnded));
    PyList_SetItem(member_states(gathering).ptr(), turn_index(turn), state.release().ptr());
    py::list waiters = waiting_members(gathering);
    if (!waiters.empty()) {
        py::list woken = VP_IMPORT("builtins", "list")(waiters);
        waiters.attr("clear")();
        for (py::handle waiter : woken) {
            if (!vp::truthy(waiter.attr(VP_STR("done"))())) {
                waiter.attr(VP_STR("set_result"))(py::none());
            }
        }
    }
    vp::reset_context_var(asking_turn_var(), asking_token);
}

// Runs one member of a gathering in its turn (next_member_turn): awaits `attempt`, inside one permit of
// `semaphore` when it is set (holding_permit), and while one asks out of turn, waits until the members before it
// have ended (holding no permit) and does the same with `again(*again_args)`, the member anew from its start with
// no nested calls counted; or, when one of them stopped at a question, stops with _AskedOutOfTurn (the node stops
// at that question first). The member is ended however it ends.
inline vp::Coro run_in_turn(py::object turn, py::object semaphore, py::object attempt, py::object again,
                            py::object again_args) {
    vp::Local asking_token = vp::steal_checked(PyContextVar_Set(asking_turn_var().ptr(), turn.ptr()));
    vp::Local outcome;
    try {
        for (bool asked_early = true; asked_early;) {
            asked_early = false;
            try {
                vp::Coro permitted = holding_permit(semaphore, attempt);
                outcome = co_await std::move(permitted);
            } catch (py::error_already_set &e) {
                if (!e.matches(asked_out_of_turn())) {
                    throw;
                }
                asked_early = true;  // absorbed: the member runs again in its turn
            }
            if (asked_early) {
                vp::Coro turn_to_ask = wait_for_turn_to_ask();
                co_await std::move(turn_to_ask);
                if (earlier_member_stopped_at_question()) {
                    vp::raise(asked_out_of_turn(), "A member of the gathering ahead of this one stopped at a question.");
                }
                forget_member_calls(turn);
                attempt = vp::call_unpacked(again, again_args);
            }
        }
    } catch (py::error_already_set &e) {
        vp::HandlingScope handling(e.value());
        end_member(turn, e.matches(VP_IMPORT("langgraph.errors", "GraphInterrupt")), asking_token);
        throw;
    }
    end_member(turn, false, asking_token);
    co_return outcome;
}

// Runs the members' awaitables at once (gather_all) with `config` (turn_keeping_config) as the run
// configuration: their tasks start with it, as they copy the context when they are made. None leaves the
// configuration as it is.
inline vp::Coro gather_members(py::object config, py::object members) {
    vp::Local config_token = config.is_none()
                                 ? py::object(py::none())
                                 : vp::steal_checked(PyContextVar_Set(run_config_var().ptr(), config.ptr()));
    vp::Coro gathering = gather_all(members);
    vp::Local results;
    try {
        results = co_await std::move(gathering);
    } catch (py::error_already_set &) {
        if (!config_token.is_none()) {
            vp::reset_context_var(run_config_var(), config_token);
        }
        throw;
    }
    if (!config_token.is_none()) {
        vp::reset_context_var(run_config_var(), config_token);
    }
    co_return results;
}

}  // namespace vorl::steps
