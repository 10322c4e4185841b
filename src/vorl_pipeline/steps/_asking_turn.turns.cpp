// The turns in which the members of a gathering ask their questions (asking_turn.hpp).
#include "native/bridge.hpp"
#include "vorl_pipeline/steps/asking_turn.hpp"
#include "vorl_pipeline/steps/fan_out.hpp"
#include "vorl_pipeline/steps/gathering.hpp"
#include "vorl_pipeline/steps/nested_calls.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/langgraph_internals.hpp"

namespace vorl::steps {
namespace py = pybind11;

// Lets members that run at the same time ask their questions in member order. A gathering holds
// the shared progress, and each turn pairs it with one member's index. run_in_turn sets the turn
// in a context variable and runs the member; if count_question_in_turn refuses a question as too
// early, that run is dropped, the member waits and then runs again. end_member records how a
// member ended and wakes the waiting ones, so it has to run on success and failure alike.
// Enclosing gatherings are walked too, so the order holds across nesting.
py::object new_gathering(py::handle config, py::handle name) {
    py::object scratchpad = task_scratchpad(config);
    py::object counter =
        scratchpad.is_none() ? scratchpad : scratchpad.attr(VP_STR(vorl::langgraph::kInterruptCounterField));
    py::object scope = scratchpad.is_none() ? py::object(py::str(""))
                                            : py::object(py::str(counted_call(calls_in_task(scratchpad), name) + "["));
    // The tuple itself is fixed, but every turn refers to the same lists and dict inside it, which
    // is how members see each other's progress. current_turn() is read here, so a nested gathering
    // has to be made while its enclosing member's turn is set.
    return py::make_tuple(py::list(), py::list(), counter, current_turn(), scratchpad, scope,
                          py::dict());  // GatheringField
}

// Turns have to be made in member order: the index is the number of states so far, 0 for the first
// call and 1 for the second, and it decides who may ask first. Only a null key is replaced by the
// index; a Python None is kept as the key.
py::object next_member_turn(py::handle gathering, py::handle key) {
    py::list states = member_states(gathering);
    py::int_ index(py::len(states));
    py::object turn = py::make_tuple(gathering, index, key ? key : index);
    states.append(py::int_(static_cast<long>(kRunning)));
    return turn;
}

// Index 0 has nobody ahead and gives true at once. With the first member ended and the second
// running, index 1 gives true and index 2 false. A member that stopped at a question counts as
// ended here, so callers that care must also use earlier_member_stopped_at_question.
bool earlier_ended(py::handle gathering, size_t index) {
    for (size_t earlier = 0; earlier < index; ++earlier) {
        if (member_state(gathering, earlier) == kRunning) {
            return false;
        }
    }
    return true;
}

// Being first in an inner gathering is not enough: the members ahead of each enclosing turn must
// have ended as well. Without a current turn there is no order to keep, and the answer is true.
bool earlier_members_ended() {
    for (py::object turn = current_turn(); !turn.is_none(); turn = enclosing_turn(turn_gathering(turn))) {
        if (!earlier_ended(turn_gathering(turn), turn_index(turn))) {
            return false;
        }
    }
    return true;
}

bool earlier_member_stopped_at_question() {
    py::object turn = current_turn();
    if (turn.is_none()) {
        return false;
    }
    py::object counter = gathering_counter(turn_gathering(turn));
    // The walk outwards ends at the first gathering with a different counter object, compared by
    // identity: its questions are counted separately.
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

vp::Coro wait_for_turn_to_ask() {
    vp::Local turn = current_turn();
    vp::Local waiting;
    while (!turn.is_none()) {
        // Checked again after each wake-up, because end_member wakes all waiters whenever one
        // member ends. Member 2, woken by the end of member 0, finds member 1 still running and
        // waits on a new future.
        while (!earlier_ended(turn_gathering(turn), turn_index(turn))) {
            waiting = VP_IMPORT("asyncio", "get_running_loop")().attr("create_future")();
            // Nothing is awaited between the check and this append, so on the event loop no member
            // can end unnoticed in between.
            waiting_members(turn_gathering(turn)).append(waiting);
            co_await waiting;
        }
        turn = enclosing_turn(turn_gathering(turn));
    }
    co_return py::none();
}

py::object turn_keeping_config() {
    py::object config = vp::context_value(run_config_var());
    py::object scratchpad = task_scratchpad(config);
    if (scratchpad.is_none()) {
        return scratchpad;
    }
    py::object counter = scratchpad.attr(VP_STR(vorl::langgraph::kInterruptCounterField));
    if (vp::isinstance(counter, turn_keeping_counter())) {
        return config;
    }
    // The configurable dict, the scratchpad and the config are each copied before the change, so
    // the config in the context variable keeps its plain counter.
    py::dict keeping_configurable = VP_IMPORT("builtins", "dict")(run_configurable(config));
    keeping_configurable[VP_STR(vorl::langgraph::kScratchpadKey)] = VP_IMPORT("dataclasses", "replace")(
        scratchpad, py::arg(vorl::langgraph::kInterruptCounterField) = turn_keeping_counter()(counter));
    py::dict keeping = VP_IMPORT("builtins", "dict")(config);
    keeping[VP_STR("configurable")] = keeping_configurable;
    return keeping;
}

// The check comes before the wrapped counter is called, so a refused question uses up no number.
// LangGraph matches resume values to interrupts by their order within the task, and counting in
// order of arrival could give a member another one's answer.
py::object count_question_in_turn(py::handle counter) {
    if (!earlier_members_ended()) {
        vp::raise(asked_out_of_turn(), "A question was asked before the members of the gathering ahead of it ended.");
    }
    return counter.attr(VP_STR("_counter"))();
}

void end_member(py::handle turn, bool at_question, py::handle asking_token) {
    py::object gathering = turn_gathering(turn);
    py::int_ state(static_cast<long>(at_question ? kEndedAtQuestion : kEnded));
    // The new state is stored before any waiter is woken, since woken members read it again.
    // PyList_SetItem takes over the reference, hence the release().
    PyList_SetItem(member_states(gathering).ptr(), turn_index(turn), state.release().ptr());
    py::list waiters = waiting_members(gathering);
    if (!waiters.empty()) {
        py::list woken = VP_IMPORT("builtins", "list")(waiters);
        waiters.attr("clear")();
        for (py::handle waiter : woken) {
            // A waiter whose member was cancelled is already done, and set_result on it would
            // raise.
            if (!vp::truthy(waiter.attr(VP_STR("done"))())) {
                waiter.attr(VP_STR("set_result"))(py::none());
            }
        }
    }
    vp::reset_context_var(asking_turn_var(), asking_token);
}

vp::Coro run_in_turn(py::object turn, py::object semaphore, py::object attempt, py::object again,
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
            // Waiting happens after the handler because C++ forbids co_await inside a catch block.
            // The permitted run is over by then.
            if (asked_early) {
                vp::Coro turn_to_ask = wait_for_turn_to_ask();
                co_await std::move(turn_to_ask);
                if (earlier_member_stopped_at_question()) {
                    vp::raise(asked_out_of_turn(),
                              "A member of the gathering ahead of this one stopped at a question.");
                }
                forget_member_calls(turn);
                // A fresh attempt is needed, as a finished coroutine can't be awaited again.
                // Whatever the dropped run did before its question is done a second time.
                attempt = vp::call_unpacked(again, again_args);
            }
        }
    } catch (py::error_already_set &e) {
        vp::HandlingScope handling(e.value());
        // Other Python errors count as a plain end. Without this call on failure, later members
        // would wait forever.
        end_member(turn, e.matches(VP_IMPORT("langgraph.errors", "GraphInterrupt")), asking_token);
        throw;
    }
    end_member(turn, false, asking_token);
    co_return outcome;
}

vp::Coro gather_members(py::object config, py::object members) {
    // None leaves the context variable alone, and the None token then tells both exits below to
    // skip the reset.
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
