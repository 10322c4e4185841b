// The internals of LangGraph and LangChain the package relies on, each named once here: what LangGraph puts in a
// running task's configuration and writes, and private modules. Checked against langgraph 1.3.3,
// langgraph-checkpoint 4.4.0 and langchain-core 1.9.5. `vorl_pipeline.utils._langgraph_internals` lists them so
// that a test fails, naming the internal, when an upgrade removes or renames one: add each new one to that list.
#pragma once

#include "native/bridge.hpp"

namespace vorl::langgraph {
namespace py = pybind11;

// An attribute of a module, imported once.
struct Attribute {
    const char *module;
    const char *name;
};

template <const Attribute &attribute>
const py::object &imported() {
    return VP_IMPORT(attribute.module, attribute.name);
}

// The statuses of a task's nodes read from its pending writes.
inline constexpr Attribute kReadTaskStatuses{"langgraph.pregel._task_status", "read_task_statuses"};
// What a node writes to channels, outside its return value.
inline constexpr Attribute kChannelWrite{"langgraph.pregel._write", "ChannelWrite"};
inline constexpr Attribute kChannelWriteEntry{"langgraph.pregel._write", "ChannelWriteEntry"};
// The types a graph's checkpoints may hold, for a serializer's allowlist.
inline constexpr Attribute kBuildSerdeAllowlist{"langgraph._internal._serde", "build_serde_allowlist"};
// The context variable holding the configuration of the runnable being run.
inline constexpr Attribute kChildRunnableConfig{"langchain_core.runnables.config", "var_child_runnable_config"};
// A compiled graph's own configuration merged into a call's, as its state reads do.
inline constexpr Attribute kMergeConfigs{"langgraph._internal._config", "merge_configs"};

// Keys of the configurable mapping of a running task (langgraph._internal._constants); LangGraph's own keys all
// start with the prefix.
inline constexpr char kInternalKeyPrefix[] = "__pregel_";
inline constexpr char kCheckpointerKey[] = "__pregel_checkpointer";
inline constexpr char kTaskIdKey[] = "__pregel_task_id";
inline constexpr char kRuntimeKey[] = "__pregel_runtime";
inline constexpr char kScratchpadKey[] = "__pregel_scratchpad";
inline constexpr char kResumeMapKey[] = "__pregel_resume_map";
inline constexpr char kCheckpointMapKey[] = "checkpoint_map";

// Channels of a task's writes: the error a node raised and the node that raised it.
inline constexpr char kErrorChannel[] = "__error__";
inline constexpr char kErrorSourceNodeChannel[] = "__error_source_node__";
// The channel of a task's write holding the answers its interrupt() calls took, in their order.
inline constexpr char kResumeChannel[] = "__resume__";
// The start of the name of the channel that triggers a node reached by a conditional edge.
inline constexpr char kBranchToChannelPrefix[] = "branch:to:";
// The field of a task's scratchpad that counts the task's interrupt() calls.
inline constexpr char kInterruptCounterField[] = "interrupt_counter";
// The field of a task's scratchpad holding the answers its interrupt() calls took so far (its resume write's value).
inline constexpr char kScratchpadResumeField[] = "resume";
// The compiled graph's method that makes a state snapshot of a checkpoint tuple already read (what aget_state
// returns after its read): (config, saved, *, saver, recurse, live).
inline constexpr char kStateSnapshotMethod[] = "_aprepare_state_snapshot";

}  // namespace vorl::langgraph
