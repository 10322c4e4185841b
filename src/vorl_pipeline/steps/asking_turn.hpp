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
#include "vorl_pipeline/steps/nested_calls.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/langgraph_internals.hpp"

#include <cstddef>

namespace vorl::steps {
namespace py = pybind11;

inline constexpr const char *kAskingTurnModule = "vorl_pipeline.steps._asking_turn";

// The context variable holding the current member's turn, None outside a gathering. A turn (`_Turn`): the
// enclosing turn or None, the gathering, the member's index. A gathering (`_Gathering`): the end events of its
// members and whether each ended at a question, member by member in order, and the interrupt counter of the
// graph task it runs in or None.
inline py::handle asking_turn_var() { return VP_IMPORT(kAskingTurnModule, "_ASKING_TURN"); }
inline py::handle asked_out_of_turn() { return VP_IMPORT(kAskingTurnModule, "_AskedOutOfTurn"); }
inline py::handle turn_keeping_counter() { return VP_IMPORT(kAskingTurnModule, "_TurnKeepingCounter"); }
inline py::handle run_config_var() { return vorl::langgraph::imported<vorl::langgraph::kChildRunnableConfig>(); }

inline py::object enclosing_turn(py::handle turn) { return turn.attr(VP_STR("enclosing")); }
inline py::object turn_gathering(py::handle turn) { return turn.attr(VP_STR("gathering")); }
inline size_t turn_index(py::handle turn) { return py::cast<size_t>(turn.attr(VP_STR("index"))); }
inline py::list member_ends(py::handle gathering) { return gathering.attr(VP_STR("ends")); }
inline py::list member_stops(py::handle gathering) { return gathering.attr(VP_STR("stops")); }
inline py::object gathering_counter(py::handle gathering) { return gathering.attr(VP_STR("counter")); }

// A gathering with no members yet, whose members run under `config` (turn_keeping_config).
inline py::object new_gathering(py::handle config) {
    py::object scratchpad = task_scratchpad(config);
    py::object counter = scratchpad.is_none() ? scratchpad : scratchpad.attr(VP_STR(vorl::langgraph::kInterruptCounterField));
    return VP_IMPORT(kAskingTurnModule, "_Gathering")(py::list(), py::list(), counter);
}

// Adds a member to `gathering` and returns its turn, inside the current turn.
inline py::object next_member_turn(py::handle gathering) {
    py::list ends = member_ends(gathering);
    py::object turn =
        VP_IMPORT(kAskingTurnModule, "_Turn")(vp::context_value(asking_turn_var()), gathering, py::len(ends));
    ends.append(VP_IMPORT("asyncio", "Event")());
    member_stops(gathering).append(py::bool_(false));
    return turn;
}

// Whether every member before the current one, at every enclosing level, has ended.
inline bool earlier_members_ended() {
    for (py::object turn = vp::context_value(asking_turn_var()); !turn.is_none(); turn = enclosing_turn(turn)) {
        py::list ends = member_ends(turn_gathering(turn));
        for (size_t earlier = 0; earlier < turn_index(turn); ++earlier) {
            if (!vp::truthy(ends[earlier].attr("is_set")())) {
                return false;
            }
        }
    }
    return true;
}

// Whether a member before the current one, at an enclosing level in the same graph task, ended at a question.
inline bool earlier_member_stopped_at_question() {
    py::object turn = vp::context_value(asking_turn_var());
    if (turn.is_none()) {
        return false;
    }
    py::object counter = gathering_counter(turn_gathering(turn));
    for (; !turn.is_none() && gathering_counter(turn_gathering(turn)).is(counter); turn = enclosing_turn(turn)) {
        py::list stops = member_stops(turn_gathering(turn));
        for (size_t earlier = 0; earlier < turn_index(turn); ++earlier) {
            if (vp::truthy(stops[earlier])) {
                return true;
            }
        }
    }
    return false;
}

// Waits until every member before the current one, at every enclosing level, has ended.
inline vp::Coro wait_for_turn_to_ask() {
    vp::Local turn = vp::context_value(asking_turn_var());
    vp::Local waiting;
    while (!turn.is_none()) {
        for (size_t earlier = 0; earlier < turn_index(turn); ++earlier) {
            waiting = member_ends(turn_gathering(turn))[earlier].attr("wait")();
            co_await waiting;
        }
        turn = enclosing_turn(turn);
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

// Ends the member of `turn`, at a question or not: records how, sets its end event and restores the context it
// changed.
inline void end_member(py::handle turn, bool at_question, py::handle asking_token, py::handle config_token) {
    py::object gathering = turn_gathering(turn);
    if (at_question) {
        member_stops(gathering)[turn_index(turn)] = py::bool_(true);
    }
    member_ends(gathering)[turn_index(turn)].attr("set")();
    if (!config_token.is_none()) {
        vp::reset_context_var(run_config_var(), config_token);
    }
    vp::reset_context_var(asking_turn_var(), asking_token);
}

// Runs one member of a gathering in its turn (next_member_turn) under `config` (turn_keeping_config): awaits
// `attempt`, and while one asks out of turn, waits until the members before it have ended and awaits `again()`,
// the member anew from its start; or, when one of them stopped at a question, stops with _AskedOutOfTurn (the
// node stops at that question first). The member's end event is set however it ends.
inline vp::Coro run_in_turn(py::object turn, py::object config, py::object attempt, py::object again) {
    vp::Local asking_token = vp::steal_checked(PyContextVar_Set(asking_turn_var().ptr(), turn.ptr()));
    vp::Local config_token =
        config.is_none() ? py::object(py::none()) : vp::steal_checked(PyContextVar_Set(run_config_var().ptr(), config.ptr()));
    vp::Local outcome;
    try {
        for (bool asked_early = true; asked_early;) {
            asked_early = false;
            try {
                outcome = co_await attempt;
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
                attempt = again();
            }
        }
    } catch (py::error_already_set &e) {
        vp::HandlingScope handling(e.value());
        end_member(turn, e.matches(VP_IMPORT("langgraph.errors", "GraphInterrupt")), asking_token, config_token);
        throw;
    }
    end_member(turn, false, asking_token, config_token);
    co_return outcome;
}

}  // namespace vorl::steps
