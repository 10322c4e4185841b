// The route embedding cache of NativeSimilarityAdapter: each missing route is embedded by one
// invoker call under that route's lock, so concurrent calls embed a route once; `embed_routes`
// fills the whole cache ahead of routing.
#include "vorl_pipeline/router/backend/native/semantic/similarity_adapter.parts.hpp"

#include <string>
#include <vector>

namespace vorl::router::semantic {

namespace {
using vp::Coro;

// The lock of `route`, made on first need (no suspension between the lookup and the insertion).
py::object route_lock(py::handle self, py::handle route) {
    py::dict locks = self.attr(VP_STR("_embedding_locks"));
    if (!locks.contains(route)) {
        locks[route] = VP_IMPORT("asyncio", "Lock")();
    }
    return locks[route];
}

// The routes of `routes_to_check` (every available route when it is empty) that have no cached
// vectors, in selection order (names the adapter does not have last).
py::list routes_to_compute(py::handle self, py::handle routes_to_check) {
    const std::vector<py::object> routes = ordered_routes(self);
    py::object cache = self.attr(VP_STR("_route_embeddings"));
    py::list missing;
    if (!vp::truthy(routes_to_check)) {
        for (const py::object &route : routes) {
            if (!contains(cache, route)) {
                missing.append(route);
            }
        }
        return missing;
    }
    py::set known;
    for (const py::object &route : routes) {
        known.add(route);
        if (contains(routes_to_check, route) && !contains(cache, route)) {
            missing.append(route);
        }
    }
    for (py::handle route : routes_to_check) {
        if (!known.contains(route)) {
            missing.append(route);
        }
    }
    return missing;
}

// Embeds `route`'s examples unless another call cached them while this one waited for the lock.
Coro embed_route(py::object self, py::object route) {
    if (contains(self.attr(VP_STR("_route_embeddings")), route)) {
        co_return py::none();
    }
    py::object embedding = self.attr(VP_STR("_invoke_em"))(self.attr(VP_STR("route_examples"))[route]);
    vp::Local vectors = co_await embedding;
    self.attr(VP_STR("_route_embeddings"))[route] = vectors;
    co_return py::none();
}

// The body of a pre-warm, run under `_embed_routes_lock`.
Coro prewarm_once(py::object self) {
    if (vp::truthy(self.attr(VP_STR("_embed_routes_completed")))) {
        co_return py::none();
    }
    py::object filling = self.attr(VP_STR("_ensure_route_embeddings"))();
    co_await filling;
    self.attr(VP_STR("_embed_routes_completed")) = py::bool_(true);
    co_return py::none();
}

}  // namespace

Coro ensure_route_embeddings(py::object self, py::object routes_to_check) {
    if (all_cached_and_unchanged(self, routes_to_check)) {
        co_return py::none();
    }
    vp::Local missing = routes_to_compute(self, routes_to_check);
    if (py::len(missing) == 0) {
        co_return py::none();
    }
    if (!vp::truthy(self.attr(VP_STR("_lazy_embed_warned"))) &&
        !vp::truthy(self.attr(VP_STR("_embed_routes_completed"))) &&
        !vp::truthy(self.attr(VP_STR("_embed_routes_lock")).attr("locked")())) {
        self.attr(VP_STR("_logger"))
            .attr("warning")(vp::Module::import(kModule).attr("LAZY_EMBED_DEPRECATION_WARNING"));
        self.attr(VP_STR("_lazy_embed_warned")) = py::bool_(true);
    }
    try {
        for (size_t position = 0; position < py::len(missing); ++position) {
            vp::Local route = py::reinterpret_borrow<py::list>(missing)[position];
            Coro embedding =
                vp::async_with(route_lock(self, route), [&](py::object) { return embed_route(self, route); });
            co_await std::move(embedding);
        }
        self.attr(VP_STR("_logger"))
            .attr("debug")("Cached embeddings for " + std::to_string(py::len(missing)) + " routes.");
    } catch (py::error_already_set &e) {
        py::object error = vp::catch_exception(e);
        vp::raise_from(runtime_error(), "Failed to compute route embeddings. Check the embedding invoker and retry.",
                       error);
    }
    co_return py::none();
}

Coro embed_routes(py::object self) {
    Coro prewarm =
        vp::async_with(self.attr(VP_STR("_embed_routes_lock")), [&](py::object) { return prewarm_once(self); });
    co_await std::move(prewarm);
    co_return py::none();
}

}  // namespace vorl::router::semantic
