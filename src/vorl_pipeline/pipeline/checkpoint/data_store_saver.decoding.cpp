// DataStoreSaver members: decoding stored checkpoint records (the serializer, the types it may decode), and
// ordering them newest first.
#include "vorl_pipeline/pipeline/checkpoint/data_store_saver.parts.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace vorl::checkpoint::saver {
namespace {

// Record types of the library family that a checkpoint may hold, decoded whatever the state declares.
constexpr std::pair<const char *, const char *> kFamilyRecordTypes[] = {
    {"vorl_core.schema.chunk", "Chunk"},
    {"vorl_inference.schema.attachment", "Attachment"},
    {"vorl_inference.schema.attachment", "URLAttachment"},
    {"vorl_inference.schema.lm", "LMOutput"},
    {"vorl_inference.schema.lm", "TokenUsage"},
    {"vorl_inference.schema.dm", "ChoiceAnswer"},
    {"vorl_inference.schema.dm", "DMOutput"},
    {"vorl_inference.schema.dm", "DMQuestion"},
    {"vorl_inference.schema.dm", "QuestionType"},
    {"vorl_inference.schema.model_id", "ModelId"},
    {"vorl_pipeline.router.schema", "RouterOutput"},
    {"vorl_pipeline.router.schema", "FallbackReason"},
};

}  // namespace

py::object default_serde() {
    py::list allowed;
    for (auto [module, name] : kFamilyRecordTypes) {
        allowed.append(py::make_tuple(module, name));
    }
    // Stored records decode to LangGraph's safe types and the family's records, never to other classes.
    return VP_IMPORT("langgraph.checkpoint.serde.jsonplus", "JsonPlusSerializer")(
        py::arg("allowed_msgpack_modules") = allowed);
}

// A copy of the saver whose serializer also decodes the types the graph's schemas and channels declare,
// as LangGraph collects them, and those `extra_schemas` declare.
py::object with_graph_allowlist(py::handle self, py::handle graph, py::handle extra_schemas) {
    py::list schemas;
    for (py::handle schema : extra_schemas) {
        schemas.append(schema);
    }
    for (const char *name : {"state_schema", "input_schema", "output_schema", "context_schema"}) {
        schemas.append(py::getattr(graph, name, py::none()));
    }
    for (py::handle node : graph.attr("nodes").attr("values")()) {
        schemas.append(py::getattr(node, "input_schema", py::none()));
    }
    for (py::handle branches : graph.attr("branches").attr("values")()) {
        for (py::handle branch : branches.attr("values")()) {
            schemas.append(py::getattr(branch, "input_schema", py::none()));
        }
    }
    py::object allowlist = vorl::langgraph::imported<vorl::langgraph::kBuildSerdeAllowlist>()(
        py::arg("schemas") = schemas, py::arg("channels") = graph.attr("channels"));
    return self.attr("with_allowlist")(allowlist);
}

py::object deserialize_chunk(py::handle self, py::handle chunk) {
    return decoding(chunk, "Checkpoint", [&] {
        py::object content = json_module().attr("loads")(chunk.attr("content"));
        py::object serde = self.attr("serde");
        return py::object(
            py::make_tuple(load_typed_pair(serde, content["checkpoint"]), load_typed_pair(serde, content["metadata"])));
    });
}

py::object create_checkpoint_tuple(py::handle, py::handle chunk, py::handle checkpoint, py::handle metadata,
                                   py::handle pending_writes) {
    return decoding(chunk, "Checkpoint", [&] {
        py::object record = chunk.attr("metadata");
        py::object thread_id = record["thread_id"];
        py::object ns = record["checkpoint_ns"];
        py::object parent = get(record, "parent_checkpoint_id");
        py::object parent_config =
            names_checkpoint(parent) ? py::object(run_config(thread_id, ns, parent)) : py::object(py::none());
        return VP_IMPORT("langgraph.checkpoint.base", "CheckpointTuple")(
            py::arg("config") = run_config(thread_id, ns, record["checkpoint_id"]), py::arg("checkpoint") = checkpoint,
            py::arg("metadata") = metadata, py::arg("pending_writes") = pending_writes,
            py::arg("parent_config") = parent_config);
    });
}

// Newest checkpoint first: descending text order of the record's checkpoint id, stable, records
// without one last.
py::object sort_chunks_by_checkpoint_id_desc(py::handle chunks) {
    struct Keyed {
        bool has_id;
        py::str checkpoint_id;  // "" without one
        py::object chunk;
    };
    std::vector<Keyed> keyed;
    for (py::handle chunk : chunks) {
        py::object checkpoint_id = get(chunk.attr("metadata"), "checkpoint_id");
        const bool has_id = !checkpoint_id.is_none();
        keyed.push_back(
            {has_id, has_id ? py::str(checkpoint_id) : py::str(""), py::reinterpret_borrow<py::object>(chunk)});
    }
    // (texts compare by code point, as Python's do; a stable sort keeps the store's order of equal ids)
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
        return a.has_id != b.has_id ? a.has_id : PyUnicode_Compare(a.checkpoint_id.ptr(), b.checkpoint_id.ptr()) > 0;
    });
    py::list result;
    for (const Keyed &entry : keyed) {
        result.append(entry.chunk);
    }
    return result;
}

}  // namespace vorl::checkpoint::saver
