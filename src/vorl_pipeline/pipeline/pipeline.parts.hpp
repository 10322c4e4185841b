// Private to the module vorl_pipeline.pipeline.pipeline: what its parts (pipeline.<concern>.cpp) share.
// pipeline.cpp builds the Pipeline class; each part adds the members of one concern to it.
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/utils/step_nesting.hpp"
#include "vorl_pipeline/observability/tracing.hpp"

#include <string>
#include <type_traits>

namespace vorl::pipeline {
namespace py = pybind11;

inline constexpr const char *kModule = "vorl_pipeline.pipeline.pipeline";

// ---- the members each part adds (in the order the class lists them) ---------------------------------------

void add_graph_build_members(vp::ClassBuilder &pipeline);                      // pipeline.graph_build.cpp
void add_diagram_members(vp::ClassBuilder &pipeline);                          // pipeline.diagram.cpp
void add_composition_members(vp::ClassBuilder &pipeline);                      // pipeline.composition.cpp
void add_run_config_members(vp::Module module, vp::ClassBuilder &pipeline);   // pipeline.run_config.cpp
void add_thread_id_members(vp::ClassBuilder &pipeline);                         // pipeline.thread_ids.cpp
void add_graph_run_members(vp::ClassBuilder &pipeline);                         // pipeline.graph_run.cpp
void add_span_members(vp::Module module, vp::ClassBuilder &pipeline);          // pipeline.spans.cpp
void add_fallback_members(vp::ClassBuilder &pipeline);                          // pipeline.fallback.cpp
void add_debug_trace_members(vp::Module module, vp::ClassBuilder &pipeline);   // pipeline.debug_trace.cpp
void add_checkpointer_members(vp::ClassBuilder &pipeline);                      // pipeline.checkpointer.cpp
void add_checkpoint_members(vp::ClassBuilder &pipeline);                        // pipeline.checkpoints.cpp
void add_resume_members(vp::ClassBuilder &pipeline);                            // pipeline.resume.cpp
void add_history_members(vp::ClassBuilder &pipeline);                           // pipeline.history.cpp
void add_tool_members(vp::Module module, vp::ClassBuilder &pipeline);          // pipeline.tool.cpp
void add_eligibility_members(vp::Module module, vp::ClassBuilder &pipeline);   // pipeline.eligibility.cpp
void add_fast_path_members(vp::Module module, vp::ClassBuilder &pipeline);     // pipeline.fast_path.cpp
void add_invocation_members(vp::ClassBuilder &pipeline);                        // pipeline.invocation.cpp

// The names the members' annotations are written with (states, snapshots, commands, caches).
vp::TypeNames member_types();                                                   // pipeline.cpp

// ---- names used from other modules, imported on first use -------------------------------------------------

#define TRACING(name) VP_IMPORT("vorl_pipeline.observability.tracing", name)

using vorl::errors::key_error;
using vorl::errors::runtime_error;
using vorl::errors::type_error;
using vorl::errors::value_error;

inline const py::object &command_type() { return VP_IMPORT("langgraph.types", "Command"); }
inline const py::object &cancelled_error() { return VP_IMPORT("asyncio", "CancelledError"); }
inline const py::object &node_cancelled_error() { return VP_IMPORT("langgraph.errors", "NodeCancelledError"); }
inline const py::object &shallow_dump() { return VP_IMPORT("vorl_pipeline.utils.input_map", "shallow_dump"); }
inline const py::object &subgraph_factory() { return VP_IMPORT("vorl_pipeline.steps._func", "subgraph"); }

// An attribute of this module (its records and constants), looked up now.
inline py::object module_attr(const char *name) { return vp::Module::import(kModule).attr(name); }

// ---- small helpers --------------------------------------------------------------------------------------

// A class deriving from `base` (false for any object that is not a class), with the errors of issubclass raised.
inline bool is_class_of(py::handle cls, py::handle base) { return PyType_Check(cls.ptr()) && vp::issubclass(cls, base); }

// a == b, with the errors of __eq__ raised.
inline bool equals(py::handle a, py::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

// `key in container`, with its errors raised.
inline bool has_key(py::handle container, py::handle key) {
    int result = PySequence_Contains(container.ptr(), key.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

// mapping.get(key): a dict is read directly, any other mapping through its get; None when missing.
py::object get_item(py::handle mapping, py::handle key);

// The mapping itself when it is a dict, else a new dict of its items.
py::dict as_dict(py::handle mapping);
// A new dict of the mapping's items (a shallow copy).
py::dict dict_copy(py::handle mapping);

// True for a state that carries no values: None, or a graph Command (a resume).
bool is_state_less(py::handle state);

// A warning on the pipeline's logger.
void warn(py::handle self, const std::string &message);

// PipelineValueError(message).
[[noreturn]] void refuse(const std::string &message);

// The name the pipeline's spans carry: its name, or "pipeline_" and its identity.
std::string pipeline_name(py::handle self);

// A new random UUID as text.
py::object new_uuid_text();

// ---- the Pipeline class (pipeline.cpp) ------------------------------------------------------------------

py::handle pipeline_class();  // the Pipeline class itself
bool is_pipeline(py::handle obj);
bool is_step(py::handle obj);  // a BasePipelineStep
// `self.steps`, the class's own property read without the call.
py::object steps_of(py::handle self);
// Drops what a build made, whole or half: the next use builds again (or fails again).
void drop_build(py::handle self);
// A new list of the items of an iterable.
py::list copy_list(py::handle steps);
// A new Pipeline of `steps` and `state_type`, with the recursion limit and the name when given.
py::object new_pipeline(py::list steps, py::handle state_type, py::handle recursion_limit = py::handle(),
                        py::handle name = py::handle());
// The `catch` filter: a non-empty tuple of Exception subclasses (PipelineTypeError otherwise).
void validate_catch(py::handle catch_filter);
// Interrupt points as the graph takes them: None, "*", or a new list of names.
py::object normalize_interrupt_points(py::handle value);
// The compiled graph, built when the steps (`steps`, when already read) changed or nothing is built yet
// (`_ensure_app_compiled`).
py::object ensure_app_compiled(py::handle self, py::handle steps = py::handle());

// ---- the graph build (pipeline.graph_build.cpp) ----------------------------------------------------------

// `build_graph()`'s body: the graph built and compiled anew; a refused setting is raised as it is, any other
// failure as PipelineRuntimeError.
void build_graph(py::handle self);
// The `graph` property: the state graph, built on first access; None without steps.
py::object graph_property(py::handle self);

// ---- the checkpointer (pipeline.checkpointer.cpp) --------------------------------------------------------

// A saver as the constructor takes it: a data store wrapped in a DataStoreSaver; refuses anything but a saver, a
// data store or None.
py::object normalize_checkpointer(py::handle checkpointer);
// The saver made for the pipeline becomes its own, with the warning, once it is used outside a run lending one.
void adopt_provisioned_checkpointer(py::handle self);
// The saver the graph is compiled with.
py::object own_checkpointer(py::handle self);
// `self.checkpointer`, the class's own property read without the call. A subclass's property that gives None
// stands for no saver of its own: a saver lent to the run in progress takes its place, as in the class's own.
py::object checkpointer_of(py::handle self);
// The saver a subclass's replacement of the `checkpointer` property gives; None while the property is the
// Pipeline class's own.
py::object subclass_checkpointer(py::handle self);
// The saver that replacement stands for (a data store wrapped, as the constructor wraps one), noted with what the
// property gave for the build in progress; None while the property is the class's own or gives None. Refuses
// anything but a saver, a data store or None (PipelineTypeError naming the checkpointer).
py::object note_property_saver(py::handle self);
// Drops the compiled graph and the eligibility when that replacement gives another object than at their build.
void drop_build_if_property_saver_changed(py::handle self);
// `self.checkpointer` as a saver: what a replacement gives normalised as above.
py::object checkpointer_as_saver(py::handle self);

// ---- the overridable members an invocation calls --------------------------------------------------------

// The members an invocation reads through resolves_to_base, with their names: what a class replaces of them is
// found for all of them at once.
#define VORL_PIPELINE_MEMBERS(MEMBER)                                                                        \
    MEMBER(steps, "steps")                                                                                   \
    MEMBER(checkpointer, "checkpointer")                                                                     \
    MEMBER(invoke_impl, "_invoke_impl")                                                                      \
    MEMBER(validate_config, "_validate_config")                                                              \
    MEMBER(separate_config_and_context, "_separate_config_and_context")                                      \
    MEMBER(extract_config_flags, "_extract_config_flags")                                                    \
    MEMBER(extract_runnable_config_overrides, "_extract_runnable_config_overrides")                          \
    MEMBER(validate_runnable_config_overrides, "_validate_runnable_config_overrides")                        \
    MEMBER(validate_runnable_config_value, "_validate_runnable_config_value")                                \
    MEMBER(resolve_effective_thread_id, "_resolve_effective_thread_id")                                      \
    MEMBER(set_pipeline_span_attributes, "_set_pipeline_span_attributes")                                    \
    MEMBER(get_state_keys, "_get_state_keys")                                                                \
    MEMBER(ensure_app_compiled, "_ensure_app_compiled")                                                      \
    MEMBER(execute_pipeline, "_execute_pipeline")                                                            \
    MEMBER(create_runnable_config, "_create_runnable_config")                                                \
    MEMBER(process_execution_result, "_process_execution_result")

#define VORL_PIPELINE_MEMBER_ENTRY(member, name) member,
enum class Member : unsigned { VORL_PIPELINE_MEMBERS(VORL_PIPELINE_MEMBER_ENTRY) };
#undef VORL_PIPELINE_MEMBER_ENTRY

// The member's name, interned.
py::handle member_name(Member member);

// Whether `self.<name>` is the Pipeline class's own member: no override in a subclass, nothing on the instance.
// What the class says is remembered per class by version tag; the instance dict is read at every call.
bool resolves_to_base(py::handle self, Member member);

// `self.<name>(args...)`: the member's native body `own` when it resolves to the Pipeline class's own, the
// method call otherwise, so that an override is called as Python would call it.
template <typename Own, typename... Args>
py::object call_member(py::handle self, Member member, Own own, const Args &...args) {
    if (!resolves_to_base(self, member)) {
        return vp::call_method(self, member_name(member), args...);
    }
    if constexpr (std::is_void_v<decltype(own(self, args...))>) {
        own(self, args...);
        return py::none();
    } else {
        return py::object(own(self, args...));
    }
}

// ---- checkpoints kept in a parent's saver (pipeline.fast_path.cpp) ----------------------------------------

// The saver an enclosing run lends `self` while a subgraph step runs it without a saver of its own; null
// otherwise. Its runs and state operations then keep their checkpoints there, under the parent's thread in
// the parent task's namespace (the lent saver addresses it).
py::object lent_checkpointer(py::handle self);
// Puts the lent saver, when there is one, into the configuration's "configurable" part.
void add_lent_checkpointer(py::handle self, py::dict config);

// ---- the shape of the steps (pipeline.structure.cpp) ------------------------------------------------------

using vorl::kMaxStepLevels;

// A step list changed somewhere: every recorded walk is stale.
void structure_changed();
// Whether an interrupt step is among the steps at any depth, nested pipelines included; refuses cycles and
// nesting deeper than kMaxStepLevels with PipelineValueError naming the step.
bool has_interrupt_step(py::handle self);
// The same walk, for its refusals alone.
void check_step_structure(py::handle self);
// Whether a nested pipeline is among the steps (`steps`, when already read) at any depth.
bool nests_pipelines(py::handle self, py::handle steps = py::handle());
// The pipelines nested among the steps at any depth, each once, in no particular order.
py::list nested_pipelines(py::handle self);
// The caches (graph, compiled graph, eligibility) now describe the current step list.
void note_built_steps(py::handle self);
// Drops the caches when the step list (`steps`, when already read) changed in place since they were made.
void drop_caches_if_steps_changed(py::handle self, py::handle steps = py::handle());

// ---- argument checks (pipeline.arguments.cpp) ------------------------------------------------------------

// The list a pipeline keeps for `steps` (the list itself when it is a non-empty list, else a new one), once it
// is known to hold pipeline steps whose names can be graph nodes, each name once.
py::object checked_step_list(const char *argument, py::handle steps);
// Interrupt points have one of the accepted shapes: None, a name ("*" for all), or an iterable of names.
void check_interrupt_points_shape(const char *argument, py::handle points);
// Every name among normalised interrupt points is a node of `graph`.
void check_interrupt_points(const char *argument, py::handle points, py::handle graph);
// The constructor's settings besides the step list, the fallback and its catch filter (`unset`: the marker
// of an omitted state type).
void check_pipeline_settings(vp::Args &a, py::handle unset);
// None, a pipeline step or a list of pipeline steps.
void check_fallback(py::handle fallback);
// invoke's arguments.
void check_invoke_arguments(vp::Args &a);
void check_optional_text(const char *argument, py::handle value);
void check_optional_dict(const char *argument, py::handle value);
// State values to write: a dictionary, a Pydantic model or None.
void check_state_values(py::handle values);

// ---- thread ids (pipeline.thread_ids.cpp) ---------------------------------------------------------------

// A thread id as given: None and the empty string give None; any other value must be a string that is not
// blank (PipelineTypeError, PipelineValueError), and comes back trimmed.
py::object checked_thread_id(py::handle value);
// A thread id the state operations require: a string that is not blank, trimmed.
py::object required_thread_id(py::handle value);
// The thread id the graph library is handed: the effective one when a checkpointer keeps the thread, the caller
// named it (`thread_id` or the configuration flags), or an enclosing run's configuration would lend its own;
// None for a generated id nothing else needs (spans and log lines read it from the invocation's context).
py::object graph_thread_id(py::handle self, py::handle thread_id, py::handle config_flags, py::handle effective);
// {"configurable": {"thread_id": thread_id}}, with the saver a parent lends the pipeline (see below).
py::dict thread_config(py::handle self, py::handle thread_id);
// `_resolve_effective_thread_id(config, config_flags, thread_id)`'s body.
py::object resolve_effective_thread_id(py::handle self, py::handle config, py::handle config_flags,
                                       py::handle thread_id);
// After a run that stopped at a question under a thread id made for it (the caller named none, and no enclosing
// run lends one), a warning naming that id, which resume needs and the caller learns nowhere else.
void warn_if_paused_under_generated_id(py::handle self, py::handle final_state, py::handle thread_id,
                                       py::handle config_flags, py::handle effective);

// ---- run configuration (pipeline.run_config.cpp) ----------------------------------------------------------

// The three parts of one split of the run configuration (the fields of `_InvocationConfigParts`).
struct ConfigSplit {
    py::object flags, runtime_context, overrides;
};
// `_separate_config_and_context(config, context)`, its record's fields read back; without an override, and when
// every key is a plain string (the record's validation then keeps the entries as they are), no record is made.
ConfigSplit split_run_config(py::handle self, py::handle config, py::handle context);
// `_validate_config(config)`'s body.
void validate_config(py::handle self, py::handle config);
py::dict create_runnable_config(py::handle self, py::handle flags, py::handle thread_id, py::handle overrides);
// The recursion limit a graph run with these runnable-configuration overrides runs with; None when the overrides
// leave it to the graph library's default.
py::object run_recursion_limit(py::handle self, py::handle overrides);
// A configuration the graph library handed back, without its internal keys, so it can be passed to invoke.
py::object public_run_config(py::handle config);

// ---- the graph run (pipeline.graph_run.cpp) ---------------------------------------------------------------

// The awaitable of one graph run: the plain invocation, the invocation with internal stream modes, or the
// debug-trace stream.
py::object start_graph_run(py::handle self, py::handle app, py::handle initial_state, py::handle flags,
                           py::handle runtime_context, py::handle thread_id, py::handle overrides, py::handle before,
                           py::handle after, py::handle include_outputs_from);
// The awaitable of `_execute_pipeline(...)`: the graph run above, handed `handed_thread_id` (graph_thread_id),
// while the member is the class's own; an override's, handed the effective thread id, otherwise.
py::object start_execution(py::handle self, py::handle app, py::handle initial_state, py::handle flags,
                           py::handle runtime_context, py::handle effective_thread_id, py::handle handed_thread_id,
                           py::handle overrides, py::handle before, py::handle after, py::handle include_outputs_from);
// True when the configuration flags ask for the debug state log.
bool wants_debug_state(py::handle flags);
// `_get_state_keys(state)`'s body: the state's keys, sorted and joined by commas.
py::object get_state_keys(py::handle self, py::handle state);
// `_process_execution_result(events, debug_state, include_outputs_from)`'s body.
py::object process_execution_result(py::handle self, py::handle events, py::handle debug_state,
                                    py::handle include_outputs_from);

// ---- spans and error classification (pipeline.spans.cpp) -------------------------------------------------

// The invocation span and, when given, the trace-attribute context inside it; opened and left around code
// that awaits. Without a tracer provider the span is a non-recording one that is not made current, made only
// when something asks for it.
class InvocationScope {
public:
    void open(const std::string &pipeline_name, const py::object &trace_attributes);
    // The span: the current one opened, or the non-recording span of the current span context.
    py::object span();
    // False when no tracer could record the span: it is then a non-recording one.
    bool may_record() const { return has_span_; }
    // Leaves both scopes in reverse order, then raises the error they did not suppress.
    void close(py::object error);

private:
    vorl::tracing::CurrentSpan span_;
    vp::EnteredContext attributes_;
    vp::Local span_object_;
    bool has_span_ = false;  // no span is opened while nothing could record it
    bool has_attributes_ = false;
};

// `_set_pipeline_span_attributes(span, pipeline_name, initial_state, effective_thread_id, trace_attributes)`'s
// body.
void set_pipeline_span_attributes(py::handle self, py::handle span, py::handle pipeline_name, py::handle initial_state,
                                  py::handle effective_thread_id, py::handle trace_attributes);
// The same call for the span of `scope`, skipped when the member is the class's own and the span cannot record
// (the body would return at once).
void set_invocation_span_attributes(py::handle self, InvocationScope &scope, const std::string &pipeline_name,
                                    py::handle initial_state, py::handle effective_thread_id,
                                    py::handle trace_attributes);

// Before a run on the stored state type that inference fell back to: a warning, once per key, naming the keys of
// `initial_state` that state type drops (pipeline.graph_build.cpp).
void warn_of_dropped_input_keys(py::handle self, py::handle initial_state);

// Raises what a failure of a run becomes for the caller (`error` itself when it passes unchanged). A graph run that
// hit its recursion limit is told by the limit it ran with (`recursion_limit`; the pipeline's own when null).
[[noreturn]] void raise_run_failure(py::handle self, py::handle span, const py::object &error,
                                    py::handle recursion_limit = py::handle());
// Records the output keys on a recording span (through the overridable _get_state_keys when
// `through_method`) and marks the span successful.
void mark_span_success(py::handle self, InvocationScope &scope, py::handle final_state, bool through_method);

// ---- fallback bookkeeping (pipeline.fallback.cpp) ---------------------------------------------------------

// The context variable holding, during one invocation, the failed nodes whose updates the fallback wrote.
const py::object &fallback_log_var();
// A new log for one invocation of `self`, or None when it has no fallback.
py::object new_fallback_log(py::handle self);
// The name a node's update is reported under; `cursor` counts the handler updates seen so far.
py::object reported_node(py::handle node, py::handle log, size_t &cursor);
// The failure a failed run stands for: the node's own failure when the fallback handler passed it on, else
// `error` itself.
py::object failure_behind(const py::object &error);

}  // namespace vorl::pipeline
