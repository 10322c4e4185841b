// The adapter's routing: the source embedded and matched by the route layer, and the deferred route layer
// built on the loop routing will use.
#include "vorl_pipeline/router/backend/aurelio/aurelio_adapter.parts.hpp"

#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend/aurelio/aurelio_support.hpp"

#include <utility>

namespace vorl::aurelio::adapter {

using vorl::errors::runtime_error;
using vorl::errors::value_error;
using vp::Coro;

namespace {

// The source's embedding: the invoker encoder's asynchronous call, else the layer encoder's own
// asynchronous call, or its blocking call in a worker thread when it has none.
Coro embed_source(py::object self, py::object layer, py::object source) {
    vp::Local docs = py::list();
    docs.attr("append")(source);
    vp::Local encoder = self.attr(VP_STR("encoder"));
    if (is_invoker_encoder(encoder)) {
        py::object embedding = encoder.attr("acall")(docs);
        py::object vector = co_await embedding;
        co_return vector;
    }
    py::object vector = co_await vorl::aurelio::acall_or_in_thread(layer.attr(VP_STR("encoder")), docs,
                                                                   VP_IMPORT("vorl_core.utils", "asyncify"));
    co_return vector;
}

}  // namespace

Coro route(py::object self, py::object source, py::dict kwargs) {
    const bool text_or_bytes = PyUnicode_Check(source.ptr()) || PyBytes_Check(source.ptr());
    if (!text_or_bytes && !is_invoker_encoder(self.attr(VP_STR("encoder")))) {
        vp::raise(value_error(), "Non-str or non-bytes input requires an EMInvokerEncoder. Pass a BaseEMInvoker as "
                                 "encoder to enable support for these input types.");
    }
    vp::Local layer = self.attr(VP_STR("route_layer"));
    if (layer.is_none()) {
        vp::raise(runtime_error(), "Route layer not initialized: this adapter was constructed with embed_on_init=False "
                                   "(the default when using an EMInvokerEncoder). Call `await adapter.embed_routes()` "
                                   "once, from within the loop `route()` will run on, before routing.");
    }
    vp::Local failure;
    vp::Local name = py::none();
    try {
        py::object vector = co_await embed_source(self, layer, source);
        py::dict options = kwargs;
        options["vector"] = vector;
        // An empty filter restricts nothing; the library's local index would let no route through.
        if (options.contains("route_filter") && !vp::truthy(options["route_filter"])) {
            options["route_filter"] = py::none();
        }
        py::object result = layer(source, **options);
        if (vp::truthy(result)) {
            name = result.attr("name");
        }
    } catch (py::error_already_set &e) {
        if (vp::is_control_flow(e.value())) {
            throw;
        }
        failure = e.value();
    }
    if (failure) {
        vp::raise_from(runtime_error(),
                       "Semantic routing failed. Check the embedding invoker and the route definitions, "
                       "then retry.",
                       failure);
    }
    co_return name;
}

Coro embed_routes(py::object self) {
    if (!self.attr(VP_STR("route_layer")).is_none()) {
        co_return py::none();
    }
    Coro building = vp::async_with(self.attr(VP_STR("_route_layer_lock")), [&self](py::object) -> Coro {
        if (self.attr(VP_STR("route_layer")).is_none()) {
            vp::Local routes = layer_routes(parse_routes(self.attr(VP_STR("_route_examples")), py::none()));
            py::object index = co_await async_build_index_from_routes(routes, self.attr(VP_STR("encoder")));
            // The index was just filled from these very routes, so the layer's synchronisation (plain
            // Python work over every utterance, on the loop) would find nothing to do: it is skipped and
            // the mode set afterwards for the layer's later operations.
            py::object layer = vorl::aurelio::route_layer(self.attr(VP_STR("encoder")), routes, index, py::none(),
                                                          self.attr(VP_STR("_route_layer_kwargs")));
            layer.attr("auto_sync") = self.attr(VP_STR("_auto_sync"));
            self.attr(VP_STR("route_layer")) = layer;
        }
        co_return py::none();
    });
    co_await std::move(building);
    co_return py::none();
}

}  // namespace vorl::aurelio::adapter
