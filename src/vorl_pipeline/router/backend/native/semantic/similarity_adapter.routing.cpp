// Routing by NativeSimilarityAdapter: the route filter's check, the input's embedding, the cache filled where
// routes are missing, the best route scored; the class's own hooks run in the routing call's frame.
#include "vorl_pipeline/router/backend/native/semantic/similarity_adapter.parts.hpp"

#include <vector>

namespace vorl::router::semantic {

namespace {
using vp::Coro;

using FilterCheck = py::object (*)(py::object self, py::object route_filter);
using Filling = Coro (*)(py::object self, py::object routes_to_check);
using Scoring = Coro (*)(py::object self, py::object input_embedding, py::object route_filter);

// Function-local statics: each of the three registries is built on first use and is the same
// object for register_own_hooks, which fills it, and the lookups below, which take a find that
// succeeds as leave to run the C++ body directly.
vp::NativeBodies<FilterCheck> &own_filter_checks() {
    static vp::NativeBodies<FilterCheck> registered;
    return registered;
}
vp::NativeBodies<Filling> &own_fillings() {
    static vp::NativeBodies<Filling> registered;
    return registered;
}
vp::NativeBodies<Scoring> &own_scorings() {
    static vp::NativeBodies<Scoring> registered;
    return registered;
}

// Builds a new set on each call, so the caller may keep or change it. Cached routes {a, b} with
// examples {b, c} give {a, b, c}.
py::object available_routes(py::handle self) {
    py::set routes(self.attr(VP_STR("_route_embeddings")).attr("keys")());
    for (py::handle route : self.attr(VP_STR("route_examples"))) {
        routes.add(route);
    }
    return routes;
}

// The routes to check for `route_filter`, given whether the filter is given (true): the available routes when
// it is not, the filter itself when it names only available routes.
py::object checked_filter(py::handle self, py::handle route_filter, bool given) {
    py::object available = available_routes(self);
    if (!given) {
        return available;
    }
    // The set is made only for the difference; the filter itself is returned as it was given, so
    // later membership tests run against the caller's own object.
    py::object invalid = py::set(py::reinterpret_borrow<py::object>(route_filter)).attr("difference")(available);
    if (py::len(invalid)) {
        vp::raise(value_error(), "Route filter contains invalid routes: " + vp::safe_str(invalid) +
                                     ". Use only routes that are defined in the router.");
    }
    return py::reinterpret_borrow<py::object>(route_filter);
}

// `self._validate_route_filter(route_filter)`. With no filter, while the class's own members fill the cache and
// select too (so that only they see the answer) and the cache is unchanged since the stored matrix was made
// from it, the stored set of the available routes.
py::object routes_to_check_of(py::handle self, py::handle route_filter) {
    py::object adapter = py::reinterpret_borrow<py::object>(self);
    py::object filter = py::reinterpret_borrow<py::object>(route_filter);
    if (own_filter_checks().find(self)) {
        // An empty filter is falsy and counts as no filter: every available route is then checked.
        const bool given = vp::truthy(filter);
        // The stored set is handed out without a copy, so a replaced filling or selection hook
        // that changed it would corrupt the stored matrix; with either one replaced,
        // checked_filter builds a new set instead.
        if (!given && own_fillings().find(self) && own_scorings().find(self)) {
            if (PyObject *stored = unchanged_store(self, self.attr(VP_STR("_route_matrix")))) {
                // Takes a reference of its own, because the stored tuple can be replaced while the
                // routing call is suspended. It also keeps the address valid for the identity test
                // in all_cached_and_unchanged.
                return py::reinterpret_borrow<py::object>(stored_available(stored));
            }
        }
        return checked_filter(self, filter, given);
    }
    return adapter.attr(VP_STR("_validate_route_filter"))(filter);
}

// `self._ensure_route_embeddings(routes_to_check)`, awaited.
Coro fill_route_embeddings(py::object self, py::object routes_to_check) {
    if (const auto *own = own_fillings().find(self)) {
        Coro filling = own->body(self, routes_to_check);
        co_return co_await std::move(filling);
    }
    // Looked up on the instance, so an override in a subclass is the one that runs.
    py::object filling = self.attr(VP_STR("_ensure_route_embeddings"))(routes_to_check);
    co_return co_await filling;
}

// `self._select_route(input_embedding, routes_to_check)`, awaited.
Coro scored_selection(py::object self, py::object input_embedding, py::object routes_to_check) {
    if (const auto *own = own_scorings().find(self)) {
        Coro selecting = own->body(self, input_embedding, routes_to_check);
        co_return co_await std::move(selecting);
    }
    py::object selecting = self.attr(VP_STR("_select_route"))(input_embedding, routes_to_check);
    co_return co_await selecting;
}

}  // namespace

Coro select_route(py::object self, py::object input_embedding, py::object route_filter) {
    co_return select_best(self, input_embedding, route_filter);
}

py::object validate_route_filter(py::object self, py::object route_filter) {
    return checked_filter(self, route_filter, vp::truthy(route_filter));
}

// Compares identity, not contents: only the very set that routes_to_check_of took from the stored
// matrix passes. An equal set passed as a filter gives false and merely costs the ordinary filling
// call.
bool all_cached_and_unchanged(py::handle self, py::handle routes_to_check) {
    PyObject *stored = unchanged_store(self, self.attr(VP_STR("_route_matrix")));
    return stored && routes_to_check.ptr() == stored_available(stored).ptr();
}

Coro route(py::object self, py::object source, py::object route_filter, py::dict kwargs) {
    if (PyBytes_Check(source.ptr())) {
        source = VP_IMPORT("vorl_inference.schema", "Attachment").attr("from_bytes")(source);
    }
    // Stands before the try, so an invalid filter reaches the caller as the value error it is, and
    // before the embedding call, so no embedding is made for it.
    vp::Local routes_to_check = routes_to_check_of(self, route_filter);
    try {
        py::object embedding_call = self.attr(VP_STR("_invoke_em"))(source);
        vp::Local input_embedding = co_await embedding_call;
        // Tested after the await, since the cache or the stored matrix may have changed while the
        // input was being embedded.
        if (!(own_fillings().find(self) && all_cached_and_unchanged(self, routes_to_check))) {
            Coro filling = fill_route_embeddings(self, routes_to_check);
            co_await std::move(filling);
        }
        vp::Local selected = py::none();
        if (own_scorings().find(self)) {  // never suspends: run in this frame
            selected = select_best(self, input_embedding, routes_to_check);
        } else {
            Coro selecting = scored_selection(self, input_embedding, routes_to_check);
            selected = co_await std::move(selecting);
        }
        py::tuple pair = selected;
        // A score equal to the threshold is enough: with a threshold of 0.8, 0.8 gives the route
        // and 0.79 gives None.
        const bool reached = py::object(pair[1]) >= py::object(self.attr(VP_STR("similarity_threshold")));
        co_return reached ? py::object(pair[0]) : py::object(py::none());
    } catch (py::error_already_set &e) {
        // Python errors from embedding, filling, selection or the threshold comparison all leave
        // as one runtime error that carries the first as its source.
        py::object error = vp::catch_exception(e);
        vp::raise_from(runtime_error(),
                       "Similarity routing failed. Check the embedding invoker and the route definitions, then retry.",
                       error);
    }
}

// The names must match the attributes that the fallbacks look up, so that both ways reach the same
// hook.
void register_own_hooks(py::handle cls) {
    own_filter_checks().add(cls, VP_STR("_validate_route_filter"), validate_route_filter);
    own_fillings().add(cls, VP_STR("_ensure_route_embeddings"), ensure_route_embeddings);
    own_scorings().add(cls, VP_STR("_select_route"), select_route);
}

// Positions in this list index segment_of in the route matrix and settle ties, so the order
// matters. Examples {b, a} with cached {a, c} give b, a, c.
std::vector<py::object> ordered_routes(py::handle self) {
    std::vector<py::object> routes;
    py::object examples = self.attr(VP_STR("route_examples"));
    for (py::handle route : examples) {
        routes.push_back(py::reinterpret_borrow<py::object>(route));
    }
    for (py::handle route : self.attr(VP_STR("_route_embeddings"))) {
        if (!contains(examples, route)) {
            routes.push_back(py::reinterpret_borrow<py::object>(route));
        }
    }
    return routes;
}

}  // namespace vorl::router::semantic

