// A run cut into batches embedded concurrently, and one batch prepared and embedded in one call.
#include "vorl_pipeline/router/backend/_mixin/batch_embedding_mixin.parts.hpp"

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/utils/redaction.hpp"

#include <string>
#include <vector>

namespace vorl::router::batch_embedding {

using vp::Coro;

namespace {

// Embeds a list of items in concurrent batches and joins the results into one flat list.
// `embed_in_batches` creates the `_embed_batch` coroutines and gathers them; each one prepares its
// items through `_prepare_batch`, embeds those that are not None in a single call, and writes the
// embeddings back to the positions their items came from. Position is the only link between an
// item and its result, so dropped items and failed batches must keep their None entries.
std::string batch_label(py::handle batch_num, py::handle total_batches) {
    return vp::safe_str(batch_num) + "/" + vp::safe_str(total_batches);
}

py::list nones(size_t count) {
    py::list result;
    for (size_t i = 0; i < count; ++i) {
        result.append(py::none());
    }
    return result;
}

// One `_embed_batch` coroutine per batch of `contents`, in order, for the gathering of one run.
py::tuple batch_coroutines(py::handle contents, py::handle embed_fn, py::handle config) {
    const size_t count = py::len(contents);
    // Must be at least 1, which the `ge` bound of BatchEmbedConfig ensures: zero would divide by
    // zero below and keep the loop from advancing.
    const size_t batch_size = config.attr("batch_size").cast<size_t>();
    py::object configured_kwargs = config.attr("prepare_kwargs");
    // None, an empty mapping or a value that is not a dict becomes an empty dict, because
    // `run_prepare` unpacks it as keyword arguments without checking.
    py::dict prepare_kwargs = PyDict_Check(configured_kwargs.ptr()) && vp::truthy(configured_kwargs)
                                  ? py::reinterpret_borrow<py::dict>(configured_kwargs)
                                  : py::dict();
    py::object max_concurrency = config.attr("max_concurrency");
    // One semaphore per run bounds every preparation call of every batch.
    py::object semaphore =
        vp::truthy(max_concurrency) ? VP_IMPORT("asyncio", "Semaphore")(max_concurrency) : py::none();
    // Rounds up so that a partial last batch counts: 25 items in batches of 10 give (25 + 9) / 10
    // = 3, with starts 0, 10 and 20 labelled 1, 2 and 3.
    py::int_ total_batches((count + batch_size - 1) / batch_size);
    py::list coroutines;
    for (size_t start = 0; start < count; start += batch_size) {
        // The end may lie past the last item; Python slicing clips it, so the slice 20 to 30 of 25
        // items holds five.
        py::object batch =
            contents[py::slice(static_cast<py::ssize_t>(start), static_cast<py::ssize_t>(start + batch_size), 1)];
        coroutines.append(mixin().attr("_embed_batch")(batch, embed_fn, config.attr("prepare_fn"), semaphore,
                                                       prepare_kwargs, py::int_(start / batch_size + 1),
                                                       total_batches));
    }
    return py::tuple(coroutines);
}

// The prepared values that are not None, in order; their positions in the batch go to `indices`.
py::list survivors(py::handle prepared, std::vector<size_t> &indices) {
    // For prepared values [x, None, y] the inputs are [x, y] and the indices [0, 2].
    py::list inputs;
    for (size_t i = 0; i < py::len(prepared); ++i) {
        py::object value = prepared[py::int_(i)];
        if (!value.is_none()) {
            indices.push_back(i);
            inputs.append(value);
        }
    }
    return inputs;
}

}  // namespace

Coro embed_in_batches(py::object contents, py::object embed_fn, py::object config) {
    if (py::len(contents) == 0) {
        co_return py::list();
    }
    // The same setting is applied twice: here to the batches, and in the shared semaphore to the
    // single preparation calls.
    py::object gathering = parallel_gather()(*batch_coroutines(contents, embed_fn, config),
                                             py::arg("max_concurrency") = config.attr("max_concurrency"));
    py::object per_batch = co_await gathering;
    // Joining the lists in this order matches the input only as long as the gathering returns
    // results in the order of its coroutines.
    py::list merged;
    for (py::handle batch_result : per_batch) {
        for (py::handle entry : batch_result) {
            merged.append(entry);
        }
    }
    co_return merged;
}

Coro embed_batch(vp::Args a) {
    py::object preparing =
        mixin().attr("_prepare_batch")(a["batch"], a["prepare_fn"], a["prepare_semaphore"], a["prepare_kwargs"]);
    vp::Local prepared = co_await preparing;
    const std::string label = batch_label(a["batch_num"], a["total_batches"]);
    std::vector<size_t> survivor_indices;
    vp::Local inputs = survivors(prepared, survivor_indices);
    // Starts with None for each item of the batch, so the early returns below already have the
    // right length.
    vp::Local result = nones(py::len(a["batch"]));
    // With nothing left to embed, `embed_fn` is not called at all.
    if (survivor_indices.empty()) {
        logger().attr("info")("Processed batch " + label);
        co_return result;
    }
    vp::Local embeddings;
    // Covers the call as well as the await, so an `embed_fn` that raises at once is handled like
    // one that fails while running.
    try {
        py::object embedding = a["embed_fn"](inputs);
        embeddings = co_await embedding;
    } catch (py::error_already_set &e) {
        py::object error = vp::catch_exception(e);
        // NotImplementedError goes on to the caller, while the other errors caught here cost only
        // this batch.
        if (vp::isinstance(error, PyExc_NotImplementedError)) {
            throw;
        }
        logger().attr("warning")("Batch " + label +
                                 " failed to embed, skipping: " + vorl::redaction::redacted_text(error));
        co_return result;
    }
    // Stands outside the try block, so a wrong count raises instead of turning the batch into
    // None. Without it, surplus embeddings would be dropped silently and the rest could belong to
    // other items.
    const size_t produced = py::len(embeddings);
    if (produced != survivor_indices.size()) {
        vp::raise(vorl::errors::value_error(),
                  "embed_fn produced " + std::to_string(produced) + " value(s) for " +
                      std::to_string(survivor_indices.size()) +
                      " prepared item(s) in this batch; the two must have the same length. Make the embedding "
                      "invoker return one embedding per input and retry.");
    }
    // With survivors [0, 2] and embeddings [u, v], the batch result is [u, None, v].
    for (size_t k = 0; k < survivor_indices.size(); ++k) {
        result[py::int_(survivor_indices[k])] = embeddings[py::int_(k)];
    }
    logger().attr("info")("Processed batch " + label);
    co_return result;
}

}  // namespace vorl::router::batch_embedding
