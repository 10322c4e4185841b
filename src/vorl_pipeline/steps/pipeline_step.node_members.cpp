// Part of vorl_pipeline.steps.pipeline_step: the node's members, the ways into it (the graph's node function,
// `invoke`, `execute_direct`, a replaced `_node_func` or the cache wrapper) and the step's description on its span.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/observability/tracing.hpp"
#include "vorl_pipeline/steps/pipeline_step.parts.hpp"

#include <utility>

namespace vorl::steps {
namespace {
using vp::Coro;

// Offers several ways to run a step that end in `run_node` unless an override or the cache wrapper
// takes over. `execute_step` makes the choice: a wrapper comes first, then a replaced
// `_node_func`, and otherwise `run_node` is called directly. `invoke` and `execute_direct` reach
// it through the `_execute_step` attribute, so a subclass's replacement of that method is
// honoured. `run_node` calls back into `set_span_attributes` while the span is open.
// `add_node_members` binds all of these to the step class.
constexpr const char *kTracing = "vorl_pipeline.observability.tracing";

#define SPAN_ATTRIBUTE(name) VP_CACHED(VP_IMPORT(kTracing, "SpanAttributes").attr(name))
#define SPAN_EVENT(name) VP_CACHED(VP_IMPORT(kTracing, "SpanEvents").attr(name))

}  // namespace

void set_span_attributes(py::handle self, py::handle span, py::handle state, py::handle thread_id) {
    // Returns before the state is examined, so a span that does not record costs no key listing or
    // repr.
    if (!vp::truthy(vp::call_method(span, VP_STR("is_recording")))) {
        return;
    }
    py::dict described;  // set at once, in this order
    described[SPAN_ATTRIBUTE("STEP_NAME")] = VP_FIELD(self, "name");
    described[SPAN_ATTRIBUTE("STEP_TYPE")] = py::str(type_name(self));
    described[SPAN_ATTRIBUTE("STEP_HAS_CACHE")] = py::bool_(vp::truthy(self.attr(VP_STR("is_cache_enabled"))));
    described[SPAN_ATTRIBUTE("STEP_ERROR_HANDLER_TYPE")] = py::str(type_name(VP_FIELD(self, "error_handler")));
    described[SPAN_ATTRIBUTE("STEP_HAS_RETRY_POLICY")] = py::bool_(!VP_FIELD(self, "retry_policy").is_none());
    described[SPAN_ATTRIBUTE("THREAD_ID")] = is_present(thread_id) ? text_of(thread_id) : py::str("unknown");
    // The result is used as a tuple without a check, so an override of `_get_state_keys` must
    // return one with at least two items: the keys, then the value rendered as the summary.
    py::tuple keys = py::reinterpret_borrow<py::tuple>(vp::call_method(self, VP_STR("_get_state_keys"), state));
    described[SPAN_ATTRIBUTE("INPUT_STATE_KEYS")] = keys[0];
    vp::call_method(span, VP_STR("set_attributes"), described);
    py::dict attributes;
    attributes[VP_STR("state_summary")] = py::str(vp::safe_repr(keys[1], kUnavailable));
    vorl::tracing::add_span_event(span, SPAN_EVENT("STEP_ENTRY"), attributes);
}

namespace {

Coro node_func(py::object self, py::object state, py::object runtime, py::object config) {
    // With `for_cache` false, an update made by the error handler returns as a normal result
    // instead of being raised as `handled_failure`.
    return run_node(std::move(self), std::move(state), std::move(runtime), std::move(config), false);
}

// The node through the cache wrapper or a replaced `_node_func`, with the configuration the step sees.
Coro execute_wrapped(py::object self, py::object wrapper, py::object state, py::object runtime, py::object config) {
    // Done before either path, because a wrapper or a replaced `_node_func` may read the
    // configuration itself. If `run_node` follows, it finds the thread id already shown and adds
    // nothing.
    config = config_for_step(std::move(config));
    if (!wrapper.is_none()) {
        Coro cached = through_cache(self, std::move(wrapper), state, runtime, config);
        co_return co_await std::move(cached);
    }
    py::object node = vp::call_method(self, VP_STR("_node_func"), state, runtime, config);
    co_return co_await node;
}

Coro execute_direct(py::object self, py::object state, py::object runtime, py::object config) {
    vp::Local wrapper = VP_FIELD(self, "_cache_wrapper");
    // A set wrapper is awaited here without going through `_execute_step`, so a replacement of
    // that method runs only for a step without a cache.
    if (!wrapper.is_none()) {
        Coro cached = through_cache(self, wrapper, state, runtime, config);
        co_return co_await std::move(cached);
    }
    py::object step = vp::call_method(self, VP_STR("_execute_step"), state, runtime, config);
    co_return co_await step;
}

Coro invoke(py::object self, py::object state, py::object runtime, py::object config) {
    py::object step = self.attr(VP_STR("_execute_step"))(state, runtime, config);
    co_return co_await step;
}

Coro abstract_execute(py::object, py::object, py::object, py::object) {
    // The `co_return` below makes this function a coroutine, so the error belongs to the
    // coroutine's body and is not thrown by the call that creates it.
    vp::raise_instance(vorl::errors::not_implemented_error()());
    co_return py::none();
}

}  // namespace

// Not a coroutine itself: hands back the coroutine of the path the call takes, so that the usual node (no
// cache, `_node_func` the base's) runs in one frame.
Coro execute_step(py::object self, py::object state, py::object runtime, py::object config) {
    py::object wrapper = VP_FIELD(self, "_cache_wrapper");
    static vp::OwnMembers own{VP_STR("_node_func")};
    // Both conditions matter: calling `run_node` directly would bypass a cache or an override.
    // `config` goes in unchanged because `run_node` works out the missing thread id itself.
    if (wrapper.is_none() && own.inherited(self, step_class)) {
        return run_node(std::move(self), std::move(state), std::move(runtime), std::move(config), false);
    }
    return execute_wrapped(std::move(self), std::move(wrapper), std::move(state), std::move(runtime),
                           std::move(config));
}

// `config` defaults to None in these signatures; `thread_id_of` answers None for it, and no thread
// id is added to a configuration that is not a dict.
void add_node_members(vp::ClassBuilder &step) {
    step.def_async("_execute_step", "self, state, runtime, config=None", execute_step,
                   {.doc = "The graph node function: the cache wrapper when set, else the traced wrapper."})
        .def_async("invoke", "self, state, runtime, config=None", invoke,
                   {.doc = "Runs the step as its graph node would, and returns its update."})
        .def_async("execute", "self, state, runtime, config=None", abstract_execute,
                   {.doc = "The step's own work: returns the keys it changes, None, or a Command.",
                    .abstract = true})
        .def_async("_node_func", "self, state, runtime, config=None", node_func,
                   {.doc = "Runs execute inside a span with debug lines, handing failures to the error handler."})
        .def("_set_step_span_attributes", "self, span, state, thread_id", set_span_attributes,
             {.doc = "Describes the step on its span, when the span records."})
        .def_async("execute_direct", "self, state, runtime, config=None", execute_direct,
                   {.doc = "Runs the step outside the graph with the same wrapper as its node."});
}

}  // namespace vorl::steps
