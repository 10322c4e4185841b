// Private to the module vorl_pipeline.steps.pipeline_step: what its parts (pipeline_step.<concern>.cpp) share.
// pipeline_step.cpp builds the BasePipelineStep class; each part adds the members of one concern to it.
#pragma once

#include "native/bridge.hpp"

#include <string>

namespace vorl::steps {
namespace py = pybind11;

inline constexpr int kDebugLevel = 10;
inline constexpr const char *kUnavailable = "<unavailable>";

// ---- the members each part adds ---------------------------------------------------------------------------

void add_node_members(vp::ClassBuilder &step);                            // pipeline_step.node_members.cpp
void add_cache_members(vp::Module module, vp::ClassBuilder &step);        // pipeline_step.cache.cpp
void add_log_summary_members(vp::Module module, vp::ClassBuilder &step);  // pipeline_step.log_summary.cpp
void add_composition_members(vp::ClassBuilder &step);                     // pipeline_step.composition.cpp
void add_graph_node_class(vp::Module module);                             // pipeline_step.graph_node.cpp

// ---- the step base (pipeline_step.cpp) ---------------------------------------------------------------------

extern py::handle step_class;  // BasePipelineStep itself, kept for the life of the process

// Whether `self.<name>` is the step base's own method (not overridden on the class or the instance).
inline bool resolves_to_base(py::handle self, py::handle name) { return !vp::overrides(self, step_class, name); }

inline void debug_line(py::handle logger, const std::string &text) { logger.attr(VP_STR("debug"))(py::str(text)); }

// ---- texts of values (pipeline_step.log_summary.cpp) -------------------------------------------------------

// Clears an ordinary pending error; control flow (cancellation, interrupts, exit signals) goes on.
void absorb_ordinary_error();
std::string utf8(py::handle text);
std::string type_name(py::handle value);
// Single-quoted literal of a text (double quotes when it holds a single quote and no double quote).
std::string quoted(py::handle text);
// Neither None nor false (a value whose truth test fails counts as present).
bool is_present(py::handle value);
py::str text_of(py::handle value);

// ---- the node (pipeline_step.node.cpp) ---------------------------------------------------------------------

// Runs `execute` as a graph node: span, entry and exit debug lines, failures handed to the error
// handler. With `for_cache`, an update that the handler produced leaves as a `handled_failure` error,
// so the cache wrapper around this function never stores it.
vp::Coro run_node(py::object self, py::object state, py::object runtime, py::object config, bool for_cache);
// The node configuration the step sees: with the thread id of its invocation when that was generated and not
// handed to the graph library.
py::object config_for_step(py::object config);

// ---- the node's members (pipeline_step.node_members.cpp) ---------------------------------------------------

// `_execute_step`: the node through the cache wrapper or a replaced `_node_func` when the step has one.
vp::Coro execute_step(py::object self, py::object state, py::object runtime, py::object config);
// `_set_step_span_attributes`: describes the step on its span, when the span records.
void set_span_attributes(py::handle self, py::handle span, py::handle state, py::handle thread_id);

// ---- the cache (pipeline_step.cache.cpp) -------------------------------------------------------------------

extern py::handle handled_failure;  // carries a handler's update past the cache wrapper, so it is not stored

// The cache wrapper of a step's node made from its CacheConfig.
py::object make_cache_wrapper(py::handle self, py::handle cache);

// Awaits the cache wrapper; an update produced by the error handler comes back unstored, and a call
// without a stable key runs without the cache.
vp::Coro through_cache(py::object self, py::object wrapper, py::object state, py::object runtime, py::object config);

// The default cache key of one call of a step's node: a digest of what the step reads (its resolved
// inputs; without an input map the state keys it declares, or the whole state and context). A null
// object when those values have no stable rendering, so the call cannot be cached.
py::object default_cache_key(py::handle step, py::handle state, py::handle runtime);  // pipeline_step.cache_key.cpp

}  // namespace vorl::steps
