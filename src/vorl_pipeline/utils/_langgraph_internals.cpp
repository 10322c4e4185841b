/*
 * Publishes to Python, as plain data, the names of LangGraph and LangChain internals that the C++
 * code holds as constants in its header. ATTRIBUTES lists pairs of a module and an attribute in
 * it, and NAMES maps a label to each key, channel, field or method name. Nothing is looked up in
 * those libraries here, so importing this module does not show that the names exist there.
 */
#include "vorl_pipeline/utils/langgraph_internals.hpp"

namespace {
namespace py = pybind11;
namespace lg = vorl::langgraph;

py::tuple attribute(const lg::Attribute &named) { return py::make_tuple(named.module, named.name); }

}  // namespace

VP_MODULE("vorl_pipeline.utils._langgraph_internals", false) {
    module.doc() = "The internals of LangGraph and LangChain the package relies on.";
    module.attr("ATTRIBUTES") = py::make_tuple(attribute(lg::kReadTaskStatuses), attribute(lg::kChannelWrite),
                                               attribute(lg::kChannelWriteEntry), attribute(lg::kBuildSerdeAllowlist),
                                               attribute(lg::kChildRunnableConfig), attribute(lg::kMergeConfigs));
    // A constant added to the header does not appear here until it gets its own entry.
    py::dict names;
    names["internal_key_prefix"] = lg::kInternalKeyPrefix;
    names["checkpointer_key"] = lg::kCheckpointerKey;
    names["task_id_key"] = lg::kTaskIdKey;
    names["runtime_key"] = lg::kRuntimeKey;
    names["scratchpad_key"] = lg::kScratchpadKey;
    names["resume_map_key"] = lg::kResumeMapKey;
    names["checkpoint_map_key"] = lg::kCheckpointMapKey;
    names["error_channel"] = lg::kErrorChannel;
    names["error_source_node_channel"] = lg::kErrorSourceNodeChannel;
    names["resume_channel"] = lg::kResumeChannel;
    names["branch_to_channel_prefix"] = lg::kBranchToChannelPrefix;
    names["interrupt_counter_field"] = lg::kInterruptCounterField;
    names["scratchpad_resume_field"] = lg::kScratchpadResumeField;
    names["state_snapshot_method"] = lg::kStateSnapshotMethod;
    module.attr("NAMES") = names;
}
