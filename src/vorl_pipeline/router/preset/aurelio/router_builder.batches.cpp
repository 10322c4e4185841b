// The indexing of a route table batch by batch: each batch's inputs prepared (on a pool when `prepare_fn` is
// given), embedded with one encoder call, and added to the index.
#include "vorl_pipeline/router/preset/aurelio/router_builder.parts.hpp"

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"

#include <algorithm>
#include <string>

namespace vorl::router::builder {

namespace {

// An upper bound on the pool: 5 utterances get 5 workers, 100 get 32.
constexpr Py_ssize_t max_preparation_workers = 32;

using vorl::errors::runtime_error;
using vorl::errors::value_error;

// Objects with `__index__` are accepted. Others, such as 2.5 or "10", become 0 and are refused
// with the same message as a zero or negative size.
Py_ssize_t positive_batch_size(py::handle batch_size) {
    Py_ssize_t size = PyIndex_Check(batch_size.ptr()) ? PyNumber_AsSsize_t(batch_size.ptr(), PyExc_OverflowError) : 0;
    // -1 is both the error return and a possible input, so the pending exception tells them apart;
    // a real -1 falls through to the range check.
    if (size == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (size < 1) {
        vp::raise(value_error(), "batch_size must be a positive integer, got " + vp::safe_repr(batch_size) +
                                     ". Pass a batch size of at least 1 and retry.");
    }
    return size;
}

// The encoder's embeddings of `inputs`. An encoder that answers a single input with one flat vector
// rather than a list of one (the library's CLIP encoder does) gets that vector wrapped.
py::object embeddings_of(py::handle encoder, py::handle inputs) {
    py::object embeddings = encoder(inputs);
    // For one input, `[0.1, 0.2]` starts with a number and becomes `[[0.1, 0.2]]`, while `[[0.1,
    // 0.2]]` starts with a sequence and stays as it is. Unwrapped, the flat vector would count as
    // two embeddings for one input. The sequence test matters for array rows, which can pass the
    // number test as well. The length test keeps an empty answer from being indexed.
    if (py::len(inputs) == 1 && PySequence_Check(embeddings.ptr()) && py::len(embeddings) > 0) {
        py::object first = embeddings[py::int_(0)];
        if (PyNumber_Check(first.ptr()) && !PySequence_Check(first.ptr())) {
            py::list single;
            single.append(embeddings);
            return single;
        }
    }
    return embeddings;
}

// The inputs of one batch: the utterances themselves, or what `prepare_fn` makes of each on the pool.
py::list prepared_inputs(py::handle pool, py::handle prepare_fn, py::handle batch_utterances, py::handle kwargs) {
    if (prepare_fn.is_none()) {
        return py::list(py::reinterpret_borrow<py::object>(batch_utterances));
    }
    py::list futures;
    // The whole batch is submitted before any result is awaited, so its utterances are prepared
    // concurrently.
    for (py::handle utterance : batch_utterances) {
        futures.append(vp::call_with_keywords(pool.attr("submit"), kwargs, prepare_fn, utterance));
    }
    py::list inputs;
    // Results are collected in submission order, which keeps input i beside utterance i. result()
    // raises again what `prepare_fn` raised and so ends the indexing; to drop just one utterance,
    // `prepare_fn` returns None.
    for (py::handle future : futures) {
        inputs.append(future.attr("result")());
    }
    return inputs;
}

// `routes` and `utterances` run in parallel and have to support slicing. Rows are filtered twice,
// after preparation and after encoding, each time across all three columns so that they stay
// aligned.
void index_batches(py::handle pool, py::handle encoder, py::handle index, py::handle routes, py::handle utterances,
                   Py_ssize_t batch_size, py::handle prepare_fn, py::handle kwargs, Indexed &indexed) {
    const Py_ssize_t count = py::len(utterances);
    // Rounds up: 23 utterances in batches of 10 give (23 + 9) / 10 = 3 batches, the last holding
    // 3.
    const Py_ssize_t total_batches = (count + batch_size - 1) / batch_size;
    for (Py_ssize_t start = 0; start < count; start += batch_size) {
        const Py_ssize_t batch_num = start / batch_size + 1;
        const std::string progress = std::to_string(batch_num) + "/" + std::to_string(total_batches);
        py::slice positions(start, std::min(start + batch_size, count), 1);
        py::object batch_routes = routes[positions];
        py::list inputs = prepared_inputs(pool, prepare_fn, utterances[positions], kwargs);
        py::tuple prepared =
            filter_valid_utterances(batch_routes, py::object(utterances[positions]), inputs, py::str("preparation"));
        const Py_ssize_t prepared_count = py::len(prepared[0]);
        // The encoder is not called for a batch in which nothing could be prepared.
        if (prepared_count > 0) {
            py::object embeddings = embeddings_of(encoder, prepared[2]);
            const Py_ssize_t embedded_count = py::len(embeddings);
            // The counts are compared before the next filter because its zip stops at the shortest
            // column and would drop surplus rows silently.
            if (embedded_count != prepared_count) {
                vp::raise(runtime_error(), "The encoder returned " + std::to_string(embedded_count) +
                                               " embedding(s) for " + std::to_string(prepared_count) +
                                               " input(s) in batch " + progress +
                                               ". Use an encoder that returns one embedding per input and retry.");
            }
            py::tuple valid = filter_valid_utterances(prepared[0], prepared[1], embeddings, py::str("encoding"));
            if (py::len(valid[0]) > 0) {
                // The index receives the original utterances, not the prepared inputs, beside
                // their embeddings.
                index.attr("add")(py::arg("routes") = valid[0], py::arg("utterances") = valid[1],
                                  py::arg("embeddings") = valid[2]);
                // The dimension comes from the first embedding stored, so this test has to run
                // before the count is raised below.
                if (indexed.utterances == 0) {
                    indexed.dimensions = py::len(valid[2][py::int_(0)]);
                }
                indexed.utterances += py::len(valid[0]);
                for (py::handle route : valid[0]) {
                    indexed.routes.add(route);
                }
            }
        }
        // Logged for every finished batch, including one that added nothing.
        logger().attr("info")("Processed batch " + progress);
    }
}

}  // namespace

py::tuple filter_valid_utterances(py::handle routes, py::handle utterances, py::handle values, py::handle label) {
    py::list kept_routes;
    py::list kept_utterances;
    py::list kept_values;
    // Going through Python's zip lets the values be any iterable. The None test compares identity,
    // so an array row is kept without being evaluated for truth.
    for (py::handle row : VP_IMPORT("builtins", "zip")(routes, utterances, values)) {
        py::tuple triple = py::reinterpret_borrow<py::tuple>(row);
        if (!triple[2].is_none()) {
            kept_routes.append(triple[0]);
            kept_utterances.append(triple[1]);
            kept_values.append(triple[2]);
        }
    }
    // Empty input also ends here: it gives the warning and three empty lists.
    if (py::len(kept_routes) == 0) {
        logger().attr("warning")("All utterances failed " + py::str(label).cast<std::string>() + ", skipping.");
    }
    return py::make_tuple(kept_routes, kept_utterances, kept_values);
}

Indexed index_in_batches(py::handle encoder, py::handle index, py::handle routes, py::handle utterances,
                         py::handle batch_size, py::handle prepare_fn, py::handle kwargs) {
    // The size is checked before the early return, so an invalid one fails even when there are no
    // utterances.
    const Py_ssize_t size = positive_batch_size(batch_size);
    Indexed indexed;
    const Py_ssize_t count = py::len(utterances);
    if (count == 0) {
        return indexed;
    }
    if (prepare_fn.is_none()) {
        index_batches(py::none(), encoder, index, routes, utterances, size, prepare_fn, kwargs, indexed);
        return indexed;
    }
    // One pool serves all batches, and it is created only when there is a `prepare_fn` to run.
    py::object pool = VP_IMPORT("concurrent.futures", "ThreadPoolExecutor")(
        py::arg("max_workers") = std::min(count, max_preparation_workers));
    // Leaving the context shuts the executor down and waits for its threads. `indexed` is captured
    // by reference, so the totals are complete when the block ends.
    vp::with(pool, [&](py::object running) -> py::object {
        index_batches(running, encoder, index, routes, utterances, size, prepare_fn, kwargs, indexed);
        return py::none();
    });
    return indexed;
}

}  // namespace vorl::router::builder
