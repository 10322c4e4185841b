// SubgraphStep's updates to the parent: what of the nested run's final state the parent takes, measured against
// the state the run started from, so that a key the parent folds through a reducer gets only what the run added.
#include "vorl_pipeline/steps/subgraph_step.parts.hpp"

namespace vorl::steps::subgraph {
namespace {

// Whether `value` is `given`, or equal to it; a comparison that fails counts as a change.
bool unchanged(py::handle value, py::handle given) {
    if (value.is(given)) {
        return true;
    }
    try {
        return py::reinterpret_borrow<py::object>(value).equal(given);
    } catch (py::error_already_set &e) {
        vp::catch_exception(e);
        return false;
    }
}

// The items of the list `value` after those of the list `given` it starts with; null when it does not
// start with them.
py::object items_after(py::handle value, py::handle given) {
    if (!PyList_Check(value.ptr()) || !PyList_Check(given.ptr()) ||
        PyList_GET_SIZE(value.ptr()) < PyList_GET_SIZE(given.ptr())) {
        return py::object();
    }
    const Py_ssize_t count = PyList_GET_SIZE(given.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!unchanged(PyList_GET_ITEM(value.ptr(), i), PyList_GET_ITEM(given.ptr(), i))) {
            return py::object();
        }
    }
    return py::reinterpret_steal<py::object>(PyList_GetSlice(value.ptr(), count, PyList_GET_SIZE(value.ptr())));
}

// The reducers of the parent's state channels, by key (None outside a graph that folds through them).
py::object parent_reducers() {
    return vp::context_value(VP_IMPORT("vorl_pipeline.utils.step_execution", "_state_reducers_var"));
}

bool has_reducer(py::handle reducers, py::handle key) {
    return PyDict_Check(reducers.ptr()) && contains(reducers, key);
}

// What a key the parent folds through a reducer gets from the nested run's final `value`: the items appended
// after those the run started from (`start`, null when it started without the key), so the parent's reducer
// does not add those a second time; a value that does not start with them is handed back whole. Null when the
// run appended nothing.
py::object reducer_update(py::handle value, PyObject *start) {
    if (!start) {
        return py::reinterpret_borrow<py::object>(value);
    }
    if (unchanged(value, start)) {
        return py::object();
    }
    py::object appended = items_after(value, start);
    if (!appended) {
        return py::reinterpret_borrow<py::object>(value);  // the run did not start from these items
    }
    return PyList_GET_SIZE(appended.ptr()) > 0 ? appended : py::object();
}

// The checkpoints of the nested run's root namespace in its own saver, newest first.
py::object own_thread_listing(py::handle subgraph, py::handle thread_id) {
    py::dict configurable;
    configurable[VP_STR("thread_id")] = subgraph.attr(VP_STR("_subgraph_thread_id"))(thread_id);
    configurable[VP_STR("checkpoint_ns")] = py::str("");
    py::dict config;
    config[VP_STR("configurable")] = configurable;
    return nested_saver(subgraph, py::none()).attr(VP_STR("alist"))(config);
}

// A nested thread of the nested pipeline's own saver keeps its state across runs, and the run folds the given
// input into it. The values the run started from are those of the checkpoint after its latest input one (the
// graph's own fold of the input); an empty dict when the thread holds none.
Coro folded_start_values(py::object subgraph, py::object thread_id) {
    vp::Local listing = own_thread_listing(subgraph, thread_id);
    vp::Local advancing, listed, newer;
    vp::Local values = py::dict();
    for (;;) {
        advancing = listing.attr("__anext__")();
        try {
            listed = co_await advancing;
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_StopAsyncIteration)) {
                co_return values;
            }
            throw;
        }
        if (VP_STR("input").equal(listed.attr(VP_STR("metadata")).attr("get")(VP_STR("source")))) {
            break;
        }
        newer = listed;
    }
    if (newer) {
        values = newer.attr(VP_STR("checkpoint"))[VP_STR("channel_values")];
    }
    vp::Local closing = py::getattr(listing, "aclose", py::none());  // a saver's listing may hold its lock
    if (!closing.is_none()) {
        closing = closing();
        co_await closing;
    }
    co_return values;
}

}  // namespace

// What the nested run wrote over the state it started from (`start`): the keys it changed or added, a key
// with a reducer in the parent only with the items it appended.
py::object added_entries(py::handle final_state, py::handle start) {
    if (!PyDict_Check(final_state.ptr()) || !PyDict_Check(start.ptr())) {
        return py::reinterpret_borrow<py::object>(final_state);
    }
    py::object reducers = parent_reducers();
    py::dict added;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(final_state)) {
        PyObject *before = vp::dict_entry(start, key);
        if (has_reducer(reducers, key)) {
            py::object update = reducer_update(value, before);
            if (update) {
                added[key] = update;
            }
        } else if (!before || !unchanged(value, before)) {
            added[key] = value;
        }
    }
    return added;
}

// The output map's entries of the nested run's final state (`outputs`, by parent key): a parent key with a
// reducer gets only the items the run appended to the nested key it maps from.
py::object mapped_additions(py::handle mapping, py::handle outputs, py::handle start) {
    py::object reducers = parent_reducers();
    if (!PyDict_Check(outputs.ptr()) || !PyDict_Check(start.ptr()) || !PyDict_Check(reducers.ptr())) {
        return py::reinterpret_borrow<py::object>(outputs);
    }
    py::dict added;
    for (auto [parent_key, nested_key] : py::reinterpret_borrow<py::dict>(mapping)) {
        PyObject *value = vp::dict_entry(outputs, parent_key);
        if (!value) {
            continue;
        }
        if (!has_reducer(reducers, parent_key)) {
            added[parent_key] = py::handle(value);
        } else if (py::object update = reducer_update(value, vp::dict_entry(start, nested_key))) {
            added[parent_key] = update;
        }
    }
    return added;
}

// The nested keys of `result` whose appended items the parent takes: those the parent folds through a reducer,
// or with an output map, those mapped onto such keys.
py::list reduced_nested_keys(py::handle self, py::handle result) {
    py::list keys;
    py::object reducers = parent_reducers();
    if (!PyDict_Check(result.ptr()) || !PyDict_Check(reducers.ptr())) {
        return keys;
    }
    py::object mapping = self.attr(VP_STR("output_state_map"));
    if (!vp::truthy(mapping)) {
        for (auto [key, value] : py::reinterpret_borrow<py::dict>(result)) {
            if (has_reducer(reducers, key)) {
                keys.append(key);
            }
        }
        return keys;
    }
    for (auto [parent_key, nested_key] : py::reinterpret_borrow<py::dict>(mapping)) {
        if (has_reducer(reducers, parent_key) && contains(result, nested_key)) {
            keys.append(nested_key);
        }
    }
    return keys;
}

// The state the nested run started from, for the keys in `keys`: the given input, with those keys folded into
// the nested thread's earlier state when the run kept it in a saver of its own.
Coro run_start_state(py::object subgraph, py::object thread_id, py::object input_data, py::object keys) {
    if (!PyDict_Check(input_data.ptr()) || thread_id.is_none() || !vp::truthy(keys)) {
        co_return input_data;
    }
    Coro reading = folded_start_values(subgraph, thread_id);
    vp::Local values = co_await std::move(reading);
    py::dict start(py::reinterpret_borrow<py::dict>(input_data).attr("copy")());
    for (py::handle key : keys) {
        if (PyObject *value = vp::dict_entry(values, key)) {
            start[key] = py::handle(value);
        }
    }
    co_return start;
}

}  // namespace vorl::steps::subgraph
