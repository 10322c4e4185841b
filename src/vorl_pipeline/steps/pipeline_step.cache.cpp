// Part of vorl_pipeline.steps.pipeline_step: the step's cache, the wrapper around its node that a
// CacheConfig's store makes, and the default key function.
#include "vorl_pipeline/steps/pipeline_step.parts.hpp"

namespace vorl::steps {

py::handle handled_failure;

namespace {
using vp::Coro;

py::handle cacheable_node_func;  // the node function a cache wraps when _node_func is not overridden
py::handle uncacheable_call;     // raised by the default key function for a call that has no stable key

Coro cacheable_node(py::object self, py::object state, py::object runtime, py::object config) {
    return run_node(std::move(self), std::move(state), std::move(runtime), std::move(config), true);
}

// The default cache key of a call, for the store's key function; a call whose inputs have no stable key
// is refused with `uncacheable_call`, so that it runs outside the cache.
py::object cache_key_of_call(py::handle self, py::handle state, py::handle runtime, py::handle) {
    py::object key = vorl::steps::default_cache_key(self, state, runtime);
    if (!key) {
        vp::raise_instance(py::reinterpret_borrow<py::object>(uncacheable_call)());
    }
    return key;
}

void warn_uncacheable_once(py::handle self) {
    if (vp::truthy(py::getattr(self, VP_STR("_warned_uncacheable"), py::bool_(false)))) {
        return;
    }
    self.attr(VP_STR("_warned_uncacheable")) = py::bool_(true);
    self.attr(VP_STR("_logger"))
        .attr("warning")("Step %r: its inputs have no stable cache key, so its results are not cached. Pass a "
                         "key_func in its CacheConfig to cache them.",
                         self.attr(VP_STR("name")));
}

}  // namespace

py::object make_cache_wrapper(py::handle self, py::handle cache) {
    py::object cache_name = cache.attr(VP_STR("name"));
    if (!is_present(cache_name)) {
        cache_name = py::str("step_") + text_of(self.attr(VP_STR("name")));
    }
    py::object target = resolves_to_base(self, VP_STR("_node_func"))
                            ? VP_IMPORT("types", "MethodType")(cacheable_node_func, self)
                            : self.attr(VP_STR("_node_func"));
    py::object key_func = cache.attr(VP_STR("key_func"));
    if (key_func.is_none()) {
        key_func = self.attr(VP_STR("_default_cache_key"));
    }
    py::object decorator = cache.attr(VP_STR("store")).attr("cache")(py::arg("key_func") = key_func,
                                                                     py::arg("name") = cache_name);
    return decorator(target);
}

Coro through_cache(py::object self, py::object wrapper, py::object state, py::object runtime, py::object config) {
    vp::Local carried;
    try {
        py::object pending = wrapper(state, runtime, config);
        py::object result = co_await pending;
        co_return result;
    } catch (py::error_already_set &e) {
        if (e.matches(handled_failure)) {
            carried = py::tuple(e.value().attr(VP_STR("args")))[0];
        } else if (!e.matches(uncacheable_call)) {
            throw;
        }
    }
    if (carried) {
        co_return carried;
    }
    warn_uncacheable_once(self);
    py::object uncached = self.attr(VP_STR("_node_func"))(state, runtime, config);
    co_return co_await uncached;
}

void add_cache_members(vp::Module module, vp::ClassBuilder &step) {
    handled_failure = PyErr_NewException("vorl_pipeline.steps.pipeline_step.HandledStepFailure",
                                         PyExc_BaseException, nullptr);
    uncacheable_call = PyErr_NewException("vorl_pipeline.steps.pipeline_step.UncacheableStepCall",
                                          PyExc_BaseException, nullptr);
    if (!handled_failure || !uncacheable_call) {
        throw py::error_already_set();
    }
    cacheable_node_func = vp::make_async_function("_node_func", "BasePipelineStep._node_func",
                                                  "vorl_pipeline.steps.pipeline_step",
                                                  "self, state, runtime, config=None", cacheable_node)
                              .release();
    step.def("_default_cache_key", "self, state, runtime, config=None", cache_key_of_call,
             {.doc = "The cache key a step's cache uses without a key_func: a digest of the inputs the step "
                     "reads (its resolved input map; else its declared input state keys, or the whole state and "
                     "context), so that the same inputs hit."});
}

}  // namespace vorl::steps
