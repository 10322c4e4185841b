// Running steps directly, outside the graph: one step, or a sequence sharing one state dictionary.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/utils/step_execution.hpp"
#include "vorl_pipeline/utils/step_execution.parts.hpp"

#include "vorl_pipeline/utils/argument_checks.hpp"

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace {
namespace py = pybind11;
using vp::Coro;

// Calls steps' execute_direct one at a time or in order, merging each update into a running result
// and into the state that the next step reads. Three context variables carry what a run needs
// beyond its arguments: the declared keys, the reducers, and a watch cell through which a step
// reports that its path ended. set_state_keys fills the first two and run_sequence reads them once
// at its start, so they must be set before its body begins. A PathWatch puts its own cell in the
// third, and end_path, called while the step runs, writes to it.
PyObject *state_keys_var = nullptr;      // ContextVar "state_keys": declared keys of the direct run
PyObject *state_reducers_var = nullptr;  // ContextVar "state_reducers": key -> reducer of the direct run
PyObject *path_watch_var = nullptr;      // ContextVar "path_watch": [step being run, whether it ended its path]

// An empty list passes, since no item fails the test; a tuple does not, whatever it holds.
bool is_step_list(py::handle branch) {
    if (!PyList_Check(branch.ptr())) {
        return false;
    }
    py::object step = vp::Module::import("vorl_pipeline.steps.pipeline_step").attr("BasePipelineStep");
    for (py::handle item : branch) {
        if (!vp::isinstance(item, step)) {
            return false;
        }
    }
    return true;
}

// Used for the cycle error. A plain list has no name attribute, so it gets the generic wording, as
// does a step whose name is None.
std::string holder_name(py::handle holder) {
    py::object name = py::getattr(holder, "name", py::none());
    return name.is_none() ? "The step list" : "Step '" + vp::safe_str(name) + "'";
}

// The step modules import these utilities while they load, so the classes are imported when called. The walk
// keeps its path on the heap, so depth costs no C stack, and a composite step or list met again on its own path
// is refused as a cycle.
bool has_interrupt_step(py::handle steps) {
    py::object composite = vp::Module::import("vorl_pipeline.steps.composite_step").attr("BaseCompositeStep");
    py::object interrupt = vp::Module::import("vorl_pipeline.steps.interrupt_step").attr("InterruptStep");
    struct Level {
        py::list items;
        py::object holder;  // the composite step or list the items come from
        // Index of the item to look at next, so the walk resumes here once a deeper level is done.
        size_t next = 0;
    };
    // The open levels and, in on_path, the identities of their holders. Both must gain and lose
    // entries together, or the cycle test would refuse harmless repeats or miss a loop.
    std::vector<Level> path;
    std::unordered_set<PyObject *> on_path;
    path.push_back({py::list(py::reinterpret_borrow<py::object>(steps)), py::reinterpret_borrow<py::object>(steps)});
    on_path.insert(steps.ptr());
    while (!path.empty()) {
        Level &level = path.back();
        if (level.next == static_cast<size_t>(PyList_GET_SIZE(level.items.ptr()))) {
            // Leaving a level frees its holder, so a step may appear again beside itself: with
            // children [B, B], the first B is walked and erased before the second is inserted. A
            // inside B inside A is still refused, because A is open at that point.
            on_path.erase(level.holder.ptr());
            path.pop_back();
            continue;
        }
        // The index moves on before the push below, which may reallocate the vector and leave
        // `level` dangling; nothing may use `level` after that push.
        py::object step = level.items[level.next++];
        // The first interrupt found settles the answer, so a cycle further along the walk is not
        // reported.
        if (vp::isinstance(step, interrupt)) {
            return true;
        }
        py::object children;
        if (vp::isinstance(step, composite)) {
            children = step.attr(VP_STR("_get_child_steps"))();
        } else if (PyList_Check(step.ptr()) || PyTuple_Check(step.ptr())) {
            children = step;
        } else {
            continue;
        }
        if (!on_path.insert(step.ptr()).second) {
            vp::raise(vorl::errors::value_error(),
                      holder_name(step) + " contains itself through its nested steps. A step cannot be nested "
                                          "inside itself; remove the cycle and retry.");
        }
        path.push_back({py::list(children), step});
    }
    return false;
}

// The configuration is passed only when there is one, so an execute_direct that takes just state
// and runtime can still be called.
py::object run_direct(py::handle step, py::handle state, py::handle runtime, py::handle config) {
    py::object execute = step.attr(VP_STR("execute_direct"));
    return config.is_none() ? execute(state, runtime) : execute(state, runtime, config);
}

// The parameters are taken by value so that the coroutine frame owns them while it is suspended; a
// handle would hold no reference.
Coro execute_step_direct(py::object step, py::object state, py::object runtime, py::object config) {
    py::object running = run_direct(step, state, runtime, config);
    co_return co_await running;
}

// target[key] = value, folded through the key's reducer when the key already holds a value.
void merge_value(py::handle target, py::handle key, py::handle value, py::handle reducers) {
    if (!reducers.is_none()) {
        PyObject *reducer = nullptr;
        // Gives a new reference, or null without an error when the key has no reducer;
        // held_reducer then owns it on each way out. This lookup needs `reducers` to be a real
        // dict.
        if (PyDict_GetItemRef(reducers.ptr(), key.ptr(), &reducer) < 0) {
            throw py::error_already_set();
        }
        py::object held_reducer = py::reinterpret_steal<py::object>(reducer);
        if (held_reducer && !held_reducer.is_none()) {
            int present = PySequence_Contains(target.ptr(), key.ptr());
            if (present < 0) {
                throw py::error_already_set();
            }
            if (present) {
                // With operator.add as the reducer, a held [1] and a value [2] leave [1, 2]. When
                // the key is absent, the value is stored as it is and the reducer is not called.
                py::object current = py::reinterpret_borrow<py::object>(target)[key];
                py::reinterpret_borrow<py::object>(target)[key] = held_reducer(current, value);
                return;
            }
        }
    }
    if (PyObject_SetItem(target.ptr(), key.ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

// A failed comparison gives -1, which must become an exception and not pass for a yes or a no.
bool declared(py::handle keys, py::handle key) {
    int present = PySequence_Contains(keys.ptr(), key.ptr());
    if (present < 0) {
        throw py::error_already_set();
    }
    return present == 1;
}

// The watch a direct run keeps over the step it is running, current while the run lasts: a nested
// step run inline reports through it that a terminator ended its path. Made inside a coroutine body,
// its objects are Locals of that frame.
class PathWatch {
public:
    PathWatch() : cell_(py::list(py::make_tuple(py::none(), py::bool_(false)))) {
        // The variable holds a mutable list because a task started by the step works in a copy of
        // the context: a new value set there would not come back, while a change to the shared
        // list does.
        PyObject *token = PyContextVar_Set(path_watch_var, cell_.ptr());
        if (!token) {
            throw py::error_already_set();
        }
        token_ = py::reinterpret_steal<py::object>(token);
    }

    // Must be called before the step is awaited: end_path accepts a report only for the step in
    // slot 0, and the flag has to start as false.
    void watch(py::handle step) {
        cell()[0] = step;
        cell()[1] = py::bool_(false);
    }

    // A terminator step counts by its type alone; another step counts only once end_path has set
    // the flag. This reads the cell and not the context variable, so it still works after close().
    bool ended(py::handle step) const {
        return PyList_GET_ITEM(cell_.ptr(), 1) == Py_True ||
               vp::isinstance(step, VP_IMPORT("vorl_pipeline.steps.terminator_step", "TerminatorStep"));
    }

    // Makes the enclosing run's watch current again.
    void close() {
        // The token works once, so a run calls either close() or close_after_failure(). No
        // destructor does it for them, so each way out of a run needs one of the two calls.
        if (PyContextVar_Reset(path_watch_var, token_.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    // The same on the way out of a failure, which goes on unchanged.
    void close_after_failure() {
        if (PyContextVar_Reset(path_watch_var, token_.ptr()) < 0) {
            // A failed reset must not replace the exception already on its way out, so its own
            // error is dropped.
            PyErr_Clear();
        }
    }

private:
    py::list cell() const { return py::reinterpret_borrow<py::list>(cell_); }

    vp::Local cell_;  // [step being run, whether it ended its path]
    vp::Local token_;
};

// Runs the steps in order on `state`; with a watch, stops after a step that ended its path.
// Gives (the merged updates or None, whether the path ended).
Coro run_sequence(py::object steps, py::object state, py::object runtime, py::object config, bool stops_at_path_end) {
    vp::Local accumulated = py::dict();
    // Keys and reducers are read before the first await, so the whole sequence keeps the same ones
    // even if a step sets others meanwhile.
    vp::Local keys = vp::context_value(state_keys_var);
    vp::Local reducers = vp::context_value(state_reducers_var);
    vp::Local sequence = py::reinterpret_steal<py::object>(PySequence_List(steps.ptr()));  // a copy to walk
    if (!sequence) {
        throw py::error_already_set();
    }
    std::optional<PathWatch> watch;
    if (stops_at_path_end) {
        watch.emplace();
    }
    bool ended = false;
    try {
        vp::Local step;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sequence.ptr()); ++i) {
            step = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(sequence.ptr(), i));
            if (watch) {
                watch->watch(step);
            }
            py::object running = run_direct(step, state, runtime, config);
            py::object result = co_await running;
            if (vp::truthy(result)) {
                py::dict update =
                    PyDict_Check(result.ptr()) ? py::reinterpret_borrow<py::dict>(result) : py::dict(result);
                // The gathered updates start empty and take in every key, so they hold only what
                // the steps gave. With an adding reducer, state {x: [1]} and a first update {x:
                // [2]}, accumulated gets [2] while the state becomes [1, 2].
                for (auto [key, value] : update) {
                    merge_value(accumulated, key, value, reducers);
                }
                for (auto [key, value] : update) {
                    // With no declared keys set, each key reaches the state. With keys ["a"], an
                    // update {a: 1, b: 2} passes only a to the next step, though b stays in the
                    // returned updates.
                    if (keys.is_none() || declared(keys, key)) {
                        merge_value(state, key, value, reducers);
                    }
                }
            }
            // Tested after the merge, so the update of the step that ended the path is kept.
            if (watch && watch->ended(step)) {
                ended = true;
                break;
            }
        }
    } VP_CATCH_ALL {
        if (watch) {
            watch->close_after_failure();
        }
        throw;
    }
    if (watch) {
        watch->close();
    }
    py::object merged = PyDict_GET_SIZE(accumulated.ptr()) ? py::object(accumulated) : py::object(py::none());
    co_return py::make_tuple(merged, py::bool_(ended));
}

// Without a watch, a terminator step does not stop the steps after it, and an enclosing run's
// watch stays current. The flag in the outcome is then false, so only the updates are handed back.
Coro execute_sequential_steps(py::object steps, py::object state, py::object runtime, py::object config) {
    Coro sequence = run_sequence(steps, state, runtime, config, false);
    py::object outcome = co_await std::move(sequence);
    co_return py::tuple(outcome)[0];
}

}  // namespace

namespace vorl::direct_run {

// This is a plain function, not a coroutine: an exception from the execute_direct call itself
// leaves here directly, before a watch exists.
Coro run_step(py::object step, py::object state, py::object runtime, py::object config) {
    py::object running = run_direct(step, state, runtime, config);  // starts when the watch is set
    return run_watched(std::move(step), std::move(running));
}

// The watch names `step` before the await, so an end_path(step) made while the awaitable runs
// finds this cell.
Coro run_watched(py::object step, py::object awaitable) {
    PathWatch watch;
    watch.watch(step);
    py::object result;
    try {
        result = co_await awaitable;
    } VP_CATCH_ALL {
        watch.close_after_failure();
        throw;
    }
    watch.close();
    co_return py::make_tuple(result, py::bool_(watch.ended(step)));
}

Coro run_steps(py::object steps, py::object state, py::object runtime, py::object config) {
    return run_sequence(std::move(steps), std::move(state), std::move(runtime), std::move(config), true);
}

std::pair<py::object, py::object> set_state_keys(py::handle keys, py::handle reducers) {
    PyObject *keys_token = PyContextVar_Set(state_keys_var, keys.ptr());
    if (!keys_token) {
        throw py::error_already_set();
    }
    py::object first = py::reinterpret_steal<py::object>(keys_token);
    PyObject *reducers_token = PyContextVar_Set(state_reducers_var, reducers.ptr());
    if (!reducers_token) {
        // Puts the keys back when the reducers cannot be set, so later runs do not combine new
        // keys with the enclosing reducers.
        PyContextVar_Reset(state_keys_var, first.ptr());
        throw py::error_already_set();
    }
    return {first, py::reinterpret_steal<py::object>(reducers_token)};
}

void reset_state_keys(py::handle keys_token, py::handle reducers_token) {
    vp::reset_context_var(state_reducers_var, reducers_token);
    vp::reset_context_var(state_keys_var, keys_token);
}

// Declared keys play no part here: unlike run_sequence's merge into the state, each key of the
// update reaches the target.
void merge_update(py::handle target, py::handle update) {
    py::object reducers = vp::context_value(state_reducers_var);
    py::dict entries = PyDict_Check(update.ptr()) ? py::reinterpret_borrow<py::dict>(update)
                                                     : py::dict(py::reinterpret_borrow<py::object>(update));
    for (auto [key, value] : entries) {
        merge_value(target, key, value, reducers);
    }
}

void end_path(py::handle step) {
    py::object cell = vp::context_value(path_watch_var);
    // The comparison is by identity, so a step nested inside the watched one ends nothing by
    // reporting itself. Outside a watched run the variable gives its default None, which fails the
    // list test.
    if (PyList_Check(cell.ptr()) && PyList_GET_ITEM(cell.ptr(), 0) == step.ptr()) {
        // PyList_SetItem steals a reference, hence release(). PathWatch::ended compares the slot
        // with Py_True itself, so another truthy value would not count.
        PyList_SetItem(cell.ptr(), 1, py::bool_(true).release().ptr());
    }
}

}  // namespace vorl::direct_run

VP_MODULE("vorl_pipeline.utils.step_execution", false) {
    module.doc() = "Direct and sequential step execution outside the graph.";
    vp::Module::import("langchain_core.runnables");
    vp::Module::import("langgraph.runtime");

    // The variables are made once and reused if the module is initialised again, since tokens and
    // values belong to one variable object. The default None stands for no declared keys, no
    // reducers and no watch.
    if (!state_keys_var) {
        state_keys_var = PyContextVar_New("state_keys", Py_None);
        state_reducers_var = PyContextVar_New("state_reducers", Py_None);
        path_watch_var = PyContextVar_New("path_watch", Py_None);
        if (!state_keys_var || !state_reducers_var || !path_watch_var) {
            throw py::error_already_set();
        }
    }
    module.attr("_state_keys_var") = py::handle(state_keys_var);
    module.attr("_state_reducers_var") = py::handle(state_reducers_var);

    vp::def(module, "is_step_list", "branch", is_step_list,
            {.doc = "True when `branch` is a list whose items are all pipeline steps."});
    vp::def_async(module, "execute_sequential_steps", "steps, state, runtime, config=None", execute_sequential_steps,
                  {.doc = "Runs the steps one after another on `state`, passing each update (only the declared "
                          "state keys, within state_keys_context) to the next step; returns all updates merged, "
                          "or None."});
    // The class is built once and bound to the function below as its first argument, so a call of
    // state_keys_context only makes an instance.
    py::object context_class = vorl::direct_run::build_state_keys_context(module);
    vp::def(module, "state_keys_context", "keys, reducers=None", {context_class},
            [](py::handle context_class, py::handle keys, py::handle reducers) { return context_class(keys, reducers); },
            {.doc = "A with block in which direct sequential runs pass on only `keys`, folding updates of keys "
                    "that have a reducer through it; the previous keys hold again after the block."});
    vp::def(module, "_state_reducers", "state_type", vorl::direct_run::state_reducers,
            {.doc = "The reducers a state type declares with Annotated[..., reducer], by key."});
    vp::def_async(module, "execute_step_direct", "step, state, runtime, config=None", execute_step_direct,
                  {.doc = "Awaits the step's direct execution (with the configuration only when one is given)."});
    vp::def(module, "has_interrupt_step", "steps", has_interrupt_step,
            {.doc = "True when an interrupt step is among the steps, at any depth of composite steps and "
                    "nested step lists."});
}
