// Private to the module vorl_pipeline.router.preset.aurelio.router_builder: what its part shares.
// router_builder.cpp builds the routers' configurations over a local index or a data store; its part holds the
// indexing of a route table batch by batch (`batches`).
#pragma once

#include "native/bridge.hpp"

namespace vorl::router::builder {
namespace py = pybind11;

inline const py::object &logger() { return VP_IMPORT("vorl_pipeline.router.preset.aurelio.router_builder", "logger"); }

// What a batch run stored: the number of utterances, the routes they belong to, and the length of the
// first stored embedding (0 while nothing is stored).
struct Indexed {
    Py_ssize_t utterances = 0;
    py::set routes;
    Py_ssize_t dimensions = 0;
};

// ---- router_builder.batches.cpp ------------------------------------------------------------------------------

// The routes, utterances and values of the entries whose value is not None (three new lists); warns, naming
// `label`, when none is left.
py::tuple filter_valid_utterances(py::handle routes, py::handle utterances, py::handle values, py::handle label);

// Embeds and adds `utterances` batch by batch; preparations of one batch run concurrently on a pool
// of at most 32 threads.
Indexed index_in_batches(py::handle encoder, py::handle index, py::handle routes, py::handle utterances,
                         py::handle batch_size, py::handle prepare_fn, py::handle kwargs);

}  // namespace vorl::router::builder
