// Helpers of the classifier backend: one embedding as the [1, D] float tensor an MLP routing model
// takes, and the routing-model library's configuration written to a private temporary YAML file.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend/llmrouter/classifier/classifier_support.hpp"
#include "vorl_pipeline/router/backend/llmrouter/utils.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"

#include <string>

namespace {
namespace py = pybind11;

// Prepares two kinds of input for routing models: an embedding becomes a float32 tensor with
// exactly one row, and model settings become a temporary YAML file. The tensor path converts to
// lists, refuses bad shapes early where it can, and checks the finished tensor's shape otherwise.
// The YAML path validates its arguments before creating the file, so a refused call leaves nothing
// on disk. Bad input in either path is raised as the package's value error.
constexpr long kExpectedTensorDims = 2;

using vorl::errors::value_error;

// Something without a length, such as a bare number, counts as not empty here and is left to the
// later shape check.
bool is_empty(py::handle embedding) {
    if (embedding.is_none()) {
        return true;
    }
    return py::hasattr(embedding, VP_STR("__len__")) && py::len(embedding) == 0;
}

// `data` as a float32 tensor (`torch.tensor(data, dtype=torch.float32)`, by vectorcall); what torch
// refuses is not a numeric embedding.
py::object float_tensor(py::handle data) {
    const py::object &float32 = VP_IMPORT("torch", "float32");
    try {
        return vp::call_with_names(VP_IMPORT("torch", "tensor"), VP_CACHED(py::make_tuple(VP_STR("dtype"))), data,
                                   float32);
    } catch (py::error_already_set &error) {
        // Keeps torch's own error as the cause of the new one.
        vp::raise_from(value_error(), "Embedding must be numeric. Check the embedding invoker output and retry.",
                       vp::catch_exception(error));
    }
}

}  // namespace

// Accepts [0.1, 0.2] and [[0.1, 0.2]] alike, both giving shape [1, 2]. A flat list takes a short
// path that needs no shape check; other input is built as it stands and then checked.
py::object vorl::router::llmrouter::embedding_to_tensor(py::object embedding) {
    embedding = vorl::router::classifier::as_lists(embedding);
    if (is_empty(embedding)) {
        vp::raise(value_error(), "Embedding must not be empty. Check the embedding invoker and retry.");
    }
    // Reading item 0 unchecked relies on the emptiness test above. Refusing [[1, 2], [3, 4]] here,
    // before torch sees it, also means rows of unequal length are reported as a shape problem
    // rather than as non-numeric data.
    if (PyList_Check(embedding.ptr()) && PyList_Check(PyList_GET_ITEM(embedding.ptr(), 0)) &&
        PyList_GET_SIZE(embedding.ptr()) != 1) {
        vp::raise(value_error(), "Embedding must have shape [1, D]. Return a single embedding vector and retry.");
    }
    // A flat list of numbers, as invokers return it, is built as its one row: [1, D] from the start.
    const bool one_row = PyList_Check(embedding.ptr()) && (PyFloat_Check(PyList_GET_ITEM(embedding.ptr(), 0)) ||
                                                           PyLong_Check(PyList_GET_ITEM(embedding.ptr(), 0)));
    // Only the first item was inspected. A list such as [0.1, "x"] still comes this way and is
    // refused by torch inside `float_tensor`. Otherwise a non-empty flat list becomes one row of
    // at least one column, so the checks below can be skipped.
    if (one_row) {
        return float_tensor(vorl::router::classifier::batch_of(embedding));
    }
    py::object tensor = float_tensor(embedding);
    // One dimension means a bare vector: shape [3] becomes [1, 3].
    if (tensor.attr("ndim").cast<long>() == 1) {
        tensor = tensor.attr("unsqueeze")(0);
    }
    py::list shape(tensor.attr("shape"));
    // The count of dimensions is tested first because a scalar tensor has an empty shape and no
    // item 0. A shape such as [1, 1, 2] is refused here as well.
    if (py::len(shape) != kExpectedTensorDims || shape[0].cast<long>() != 1) {
        vp::raise(value_error(), "Expected shape [1, D], got " + py::str(shape).cast<std::string>() +
                                     ". Return a single embedding vector and retry.");
    }
    // Catches [[]], which passes the emptiness test because its outer list has one item, yet gives
    // shape [1, 0].
    if (shape[1].cast<long>() == 0) {
        vp::raise(value_error(), "Embedding dimension must be > 0. Check the embedding invoker output and retry.");
    }
    return tensor;
}

namespace {

const py::object &reserved_yaml_keys() {
    return VP_IMPORT("vorl_pipeline.router.backend.llmrouter.utils", "_RESERVED_YAML_KEYS");
}

// Writes `document` to a new private temporary file and returns its path; the file is removed again
// when writing fails.
py::object write_private_yaml(py::handle document) {
    vp::Module os = VP_MODULE_OBJ("os");
    // `mkstemp` creates the file for the current user only and returns it already open, so the
    // descriptor must be either wrapped or closed.
    py::tuple created = VP_IMPORT("tempfile", "mkstemp")(py::arg("prefix") = "llmrouter_", py::arg("suffix") = ".yaml");
    py::object descriptor = created[0];
    py::object path = created[1];
    py::object stream;
    try {
        stream = VP_IMPORT("builtins", "open")(descriptor, "w", py::arg("encoding") = "utf-8");
    } catch (py::error_already_set &error) {
        if (vp::is_exception(error.value())) {
            // The descriptor passes to the stream only if `open` succeeds; after a failure it has
            // to be closed here, before the file is removed.
            os.attr("close")(descriptor);
            os.attr("unlink")(path);
        }
        throw;
    }
    try {
        vp::with(stream, [&](py::object file) {
            // `SafeDumper` writes plain YAML types and raises on arbitrary Python objects, which
            // leads to the removal below. Without key sorting, the entries keep the order in which
            // the document was filled.
            VP_IMPORT("yaml", "dump")(document, file, py::arg("Dumper") = VP_IMPORT("yaml", "SafeDumper"),
                                      py::arg("sort_keys") = false);
            return py::object(py::none());
        });
    } catch (py::error_already_set &error) {
        if (vp::is_exception(error.value())) {
            // The `with` block has already closed the stream, so only the file is left to remove.
            os.attr("unlink")(path);
        }
        throw;
    }
    return path;
}

// With working directory /work, model path "models/a.pkl", no `hparam` and extra {"seed": 1}, the
// file holds model_path: {load_model_path: /work/models/a.pkl}, hparam: {} and seed: 1.
py::object build_yaml_config(py::object model_path, py::object hparam, py::object extra) {
    if (!vp::truthy(model_path)) {
        vp::raise(value_error(), "model_path must not be empty. Pass the path to the model and retry.");
    }
    vp::Module os_path = VP_MODULE_OBJ("os.path");
    // A relative path is tested against the current working directory, the same base `abspath`
    // uses below, so the path written is the one that was checked.
    if (!vp::truthy(os_path.attr("exists")(model_path))) {
        vp::raise(value_error(),
                  "model_path does not exist: " + vp::safe_repr(model_path) + ". Check the model path and retry.");
    }
    py::dict model_entry;
    // The library resolves a relative path against its own installation directory.
    model_entry[VP_STR("load_model_path")] = os_path.attr("abspath")(model_path);
    py::dict document;
    document[VP_STR("model_path")] = model_entry;
    // None becomes an empty mapping, so the `hparam` key is present in each file.
    document[VP_STR("hparam")] = vp::truthy(hparam) ? hparam : py::dict();
    if (vp::truthy(extra)) {
        py::list offending;
        for (py::handle key : extra) {
            // Without this check, the update below would let `extra` silently replace the model
            // path or the hyperparameters.
            if (reserved_yaml_keys().contains(key)) {
                offending.append(key);
            }
        }
        if (py::len(offending)) {
            // Sorting keeps the message the same whatever order the caller's keys came in.
            offending.attr("sort")();
            vp::raise(value_error(), "extra must not contain reserved keys: " + py::str(offending).cast<std::string>() +
                                         ". Remove these keys from extra and retry.");
        }
        document.attr("update")(extra);
    }
    return write_private_yaml(document);
}

}  // namespace

VP_MODULE("vorl_pipeline.router.backend.llmrouter.utils", false) {
    module.doc() = "Utilities of the routing-model backend: embeddings as model input and routing-model configuration "
                   "files.";
    module.attr("EXPECTED_TENSOR_DIMS") = py::int_(kExpectedTensorDims);
    py::list reserved;
    reserved.append("model_path");
    reserved.append("hparam");
    // The check in `build_yaml_config` reads this attribute back by name, so renaming it means
    // changing `reserved_yaml_keys` too.
    module.attr("_RESERVED_YAML_KEYS") = py::reinterpret_steal<py::object>(PyFrozenSet_New(reserved.ptr()));
    vp::def(module, "embedding_to_tensor", "embedding", vorl::router::llmrouter::embedding_to_tensor,
            {.doc = "One embedding (a vector, a list holding one vector, or a tensor or array of either shape) as a "
                    "float32 torch tensor of shape [1, D]. Refuses empty, multi-row, non-numeric and zero-width "
                    "embeddings with PipelineValueError."});
    vp::def(module, "build_yaml_config", "model_path, hparam=None, extra=None", build_yaml_config,
            {.doc = "Write the routing-model library's configuration ({'model_path': {'load_model_path': ...}, "
                    "'hparam': ..., plus the top-level keys of `extra`) to a new temporary YAML file readable by "
                    "the current user only, and return its path. The model path is written as an absolute path. "
                    "The caller deletes the file."});
}
