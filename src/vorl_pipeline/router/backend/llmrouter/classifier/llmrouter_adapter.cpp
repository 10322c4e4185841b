// LLMRouterBaseAdapter: routing through a trained classifier of the LLMRouter library, whose class
// labels are route names. The source is embedded (by the embedding invoker, or by the library's
// text embedding for a text without one), then the model, loaded once, predicts the route.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend/base_adapter.hpp"
#include "vorl_pipeline/router/backend/llmrouter/classifier/classifier_support.hpp"
#include "vorl_pipeline/router/backend/llmrouter/classifier/llmrouter_adapter.hpp"

#include <string>

namespace {
namespace py = pybind11;
using vp::Coro;
using namespace vorl::router::classifier;

constexpr const char *kModule = "vorl_pipeline.router.backend.llmrouter.classifier.llmrouter_adapter";

const py::object &base_adapter() { return VP_IMPORT("vorl_pipeline.router.backend.base_adapter", "BaseAdapter"); }

void init(py::object self, py::object model_path, py::object config, py::object encoder) {
    if (!vp::truthy(VP_IMPORT("pathlib", "Path")(model_path).attr("is_file")())) {
        vp::raise(PyExc_FileNotFoundError, "Model file not found at path: " + py::str(model_path).cast<std::string>() +
                                               ". Check the model path and retry.");
    }
    self.attr(VP_STR("encoder")) = encoder;
    self.attr(VP_STR("config")) = config;
    // The library resolves a relative path against its own installation directory.
    py::object absolute_path = VP_IMPORT("os.path", "abspath")(VP_IMPORT("os", "fspath")(model_path));
    self.attr(VP_STR("router")) = self.attr(VP_STR("_build_router"))(absolute_path, config);
    base_adapter().attr("__init__")(self);
}

py::object build_router(py::object self, py::object model_path, py::object config) { return py::none(); }

// The model's route for an embedding: through the threshold hook when a threshold is set.
py::object classify(py::handle self, py::object embedding) {
    const char *hook = threshold_of(self) > 0.0 ? "_predict_with_threshold" : "_predict";
    return self.attr(hook)(as_lists(std::move(embedding)));
}

// The estimator's plain prediction for one embedding, in a worker thread.
py::object plain_prediction(py::handle self, py::handle embedding) {
    return in_worker(self.attr(VP_STR("_model")).attr(VP_STR("predict")), batch_of(embedding));
}

// The encoder's call for a source (bytes are sent as an attachment).
py::object encoder_call(py::handle self, py::object source) {
    if (PyBytes_Check(source.ptr())) {
        source = VP_IMPORT("vorl_inference.schema", "Attachment").attr("from_bytes")(source);
    }
    return self.attr(VP_STR("encoder")).attr(VP_STR("invoke"))(source);
}

// The awaitable of the embedding of `source`: the adapter's `_get_embedding` when it replaces the
// base's, else the encoder's call.
py::object embedding_awaitable(py::handle cls, py::handle self, py::handle source) {
    return vp::overrides(self, cls, VP_STR("_get_embedding"))
               ? py::object(self.attr(VP_STR("_get_embedding"))(source))
               : encoder_call(self, py::reinterpret_borrow<py::object>(source));
}

// What makes the route of the model's answer from the state its start kept.
using Finish = py::object (*)(py::handle self, py::handle state, py::handle answer);

py::object label_of_predictions(py::handle, py::handle, py::handle predictions) {
    return first_label(py::reinterpret_borrow<py::object>(predictions));
}

// The awaitable of the model's answer for an embedding, with in `finish` what makes the route of that
// answer (null when the answer is the route): the estimator's plain prediction in a worker thread; a
// native adapter's own thresholded prediction, run in the caller's frame; else the threshold hook or
// a replaced `_predict`.
py::object prediction_awaitable(py::handle cls, py::handle self, py::handle embedding, py::object &state,
                                Finish &finish) {
    finish = nullptr;
    const bool thresholded = threshold_of(self) > 0.0;
    if (!thresholded && !vp::overrides(self, cls, VP_STR("_predict"))) {
        finish = label_of_predictions;
        return plain_prediction(self, as_lists(py::reinterpret_borrow<py::object>(embedding)));
    }
    if (thresholded) {
        if (auto [steps, owner] = threshold_steps_of(self); steps) {
            py::object started = steps->start(owner, self, as_lists(py::reinterpret_borrow<py::object>(embedding)), state);
            if (started) {
                finish = steps->finish;
                return started;
            }
        }
    }
    return classify(self, py::reinterpret_borrow<py::object>(embedding));
}

// Raises what `route` reports for a failure of its routing steps.
[[noreturn]] void raise_resolved(py::handle self, const py::error_already_set &failure) {
    py::object error = vp::catch_exception(failure);
    py::object resolved = VP_IMPORT("vorl_pipeline.router.backend.error_resolver", "resolve_router_provider_error")(
        error, py::str(vp::type_name(self)));
    if (resolved.is(error)) {
        throw failure;
    }
    vp::raise_instance(resolved, error);
}

}  // namespace

// The adapter's `route`, with `caller` deciding the answer and the failures when one is given.
vp::Coro vorl::router::classifier::routing(py::object cls, py::object self, py::object source,
                                          py::object route_filter, const RoutingCaller *caller, py::object router) {
    vp::Local route_name;
    try {
        const bool use_builtin = self.attr(VP_STR("encoder")).is_none();
        if (use_builtin && !PyUnicode_Check(source.ptr())) {
            vp::raise(vorl::errors::value_error(),
                      "Non-str input requires an embedding invoker. Pass an embedding invoker and retry.");
        }
        try {
            if (use_builtin || vp::overrides(self, cls, VP_STR("_route_with_encoder"))) {
                py::object routing = self.attr(use_builtin ? "_route_builtin" : "_route_with_encoder")(source);
                route_name = co_await routing;
            } else {
                py::object embedding_call = embedding_awaitable(cls, self, source);
                route_name = co_await embedding_call;  // the embedding, until the prediction replaces it
                if (!route_name.is_none()) {
                    vp::Local state;
                    Finish finish = nullptr;
                    py::object predicting = prediction_awaitable(cls, self, route_name, state, finish);
                    py::object answer = co_await predicting;
                    route_name = finish ? finish(self, state, answer) : answer;
                }
            }
            if (!vorl::router::route_passes(self, route_name, route_filter)) {
                route_name = py::none();
            }
        } catch (py::error_already_set &failure) {
            raise_resolved(self, failure);
        } VP_CATCH_ALL {
            raise_resolved(self, vp::translated_error());
        }
    } catch (py::error_already_set &failure) {
        if (!caller) {
            throw;
        }
        route_name = caller->failed(router, failure);
    }
    co_return caller ? caller->answer(router, route_name) : py::object(route_name);
}

namespace {

// `route` runs the base's own `_route_with_encoder` steps in its own frame, unless the adapter
// replaces that hook.
Coro route(py::object cls, py::object self, py::object source, py::object route_filter, py::dict kwargs) {
    return vorl::router::classifier::routing(cls, self, source, route_filter, nullptr, py::none());
}

Coro route_builtin(py::object self, py::object source) {
    py::object embedding_call =
        in_worker(vp::Module::import("llmrouter.utils.embeddings").attr("get_longformer_embedding"), source);
    vp::Local embedding = co_await embedding_call;
    py::object classifying = classify(self, embedding);
    co_return co_await classifying;
}

py::object model(py::object self) {
    vp::raise(vorl::errors::not_implemented_error(),
              "Subclass doesn't implement the _model property. Override _model in the subclass.");
}

Coro route_with_encoder(py::object cls, py::object self, py::object source) {
    py::object embedding_call = embedding_awaitable(cls, self, source);
    vp::Local embedding = co_await embedding_call;
    if (embedding.is_none()) {
        co_return py::none();
    }
    vp::Local state;
    Finish finish = nullptr;
    py::object predicting = prediction_awaitable(cls, self, embedding, state, finish);
    embedding = py::none();
    py::object answer = co_await predicting;
    co_return finish ? finish(self, state, answer) : answer;
}

Coro predict_with_threshold(py::object self, py::object embedding) { co_return py::none(); }

Coro predict(py::object self, py::object embedding) {
    py::object predicting = plain_prediction(self, embedding);
    py::object predictions = co_await predicting;
    co_return first_label(predictions);
}

Coro get_embedding(py::object self, py::object source) {
    py::object embedding = encoder_call(self, source);
    co_return co_await embedding;
}

}  // namespace

VP_MODULE("vorl_pipeline.router.backend.llmrouter.classifier.llmrouter_adapter", false) {
    module.doc() = "The base of router backends over trained classifiers of the LLMRouter library.";
    vp::ClassBuilder adapter(module, "LLMRouterBaseAdapter", py::make_tuple(base_adapter()));
    adapter
        .doc("Routes through a trained routing model (KNN, SVM or MLP) whose class labels are route names.\n\n"
             "A source is embedded by `encoder`, an embedding invoker, or, for a text when no encoder is set, by "
             "the LLMRouter library's own text embedding; the model, loaded once, then predicts the route. With "
             "`config.threshold` above 0.0 a prediction whose confidence is below the threshold gives no route. "
             "Failures of the embedding or the model are raised as RouterProviderError.\n\n"
             "Model files are code: a pickled estimator runs code when it is loaded. Load only model files from "
             "a trusted source.")
        .annotate("encoder",
                  vp::type_union({VP_IMPORT("vorl_inference.em_invoker.em_invoker", "BaseEMInvoker"), py::none()}))
        .annotate("config", "Any")
        .annotate("router", "Any")
        .def("__init__", "self, model_path, config, encoder=None", init)
        .def("_build_router", "self, model_path, config", build_router,
             {.doc = "The library's inference shell over the trained model at `model_path` (an absolute path).",
              .abstract = true})
        .def_async("route", "self, source, route_filter=None, **kwargs", vp::Captures{vp::defining_class()}, route,
                   {.doc = "The route the model predicts for `source`, or None when no route qualifies or the "
                           "route is outside a non-empty `route_filter`."})
        .def_async("_route_builtin", "self, source", route_builtin,
                   {.doc = "The route of a text embedded by the library's text embedding."})
        .attr("_model", VP_IMPORT("functools", "cached_property")(
                            vp::make_function("_model", "LLMRouterBaseAdapter._model", kModule, "self", model,
                                              {.doc = "The trained model object."})))
        .def_async("_route_with_encoder", "self, source", vp::Captures{vp::defining_class()}, route_with_encoder,
                   {.doc = "The route of a source embedded by the embedding invoker."})
        .def_async("_predict_with_threshold", "self, embedding", predict_with_threshold,
                   {.doc = "The predicted route for `embedding`, or None when the model's confidence is below "
                           "`config.threshold`.",
                    .abstract = true})
        .def_async("_predict", "self, embedding", predict,
                   {.doc = "The route the model predicts for `embedding`, without a threshold."})
        .def_async("_get_embedding", "self, source", get_embedding,
                   {.doc = "The embedding invoker's vector for `source` (bytes are sent as an attachment)."});
    adapter.build();
}
