// Route-layer configuration files, read as data (declared in route_layer_file.hpp): parsed, checked, and the
// layer built from their routes over a local encoder.
#include "vorl_pipeline/router/backend/aurelio/route_layer_file.hpp"

#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend/aurelio/aurelio_support.hpp"

#include <set>
#include <string>

namespace vorl::aurelio {

namespace {

// The file's content: UTF-8 JSON or YAML.
py::object read_layer_file(const py::str &path, bool is_json) {
    // `utf-8-sig` reads files with or without a byte order mark; a mark left in the text would
    // make `json.loads` raise.
    py::object text = VP_IMPORT("pathlib", "Path")(path).attr("read_text")(py::arg("encoding") = "utf-8-sig");
    // `safe_load` yields only plain YAML values and refuses tags that would build arbitrary Python
    // objects. An empty YAML file gives None, which `check_layer_config` then refuses; an empty
    // JSON file already raises here.
    return is_json ? VP_IMPORT("json", "loads")(text) : VP_IMPORT("yaml", "safe_load")(text);
}

// Encoder types a file may name: local models only. "base" is what the library writes for the project's
// own CLIP encoder (a subclass of its base encoder).
const std::set<std::string> &local_encoder_types() {
    // Matching is exact and case-sensitive, so "CLIP" is refused. The set is built on the first
    // call and shared by reference afterwards.
    static const std::set<std::string> types = {"base", "clip", "fastembed", "huggingface", "vit"};
    return types;
}

// Works in two stages, shape first and values second, because the later lookups rely on the keys
// and types proved by the earlier ones. Returns nothing on success and raises on the first problem
// found.
void check_layer_config(py::handle config, const py::str &path) {
    const std::string where = "the route-layer file " + vp::safe_repr(path);
    // The order of the operands matters: the dict test shields the key lookups, and the key
    // lookups shield the subscript. A file holding just a list stops at the first operand.
    bool shaped = PyDict_Check(config.ptr()) && config.contains("encoder_type") && config.contains("encoder_name") &&
                  config.contains("routes") && PyList_Check(config[py::str("routes")].ptr());
    // Skipped for a misshapen file, where reading `routes` could itself raise. An empty list of
    // routes passes.
    if (shaped) {
        for (py::handle route : config[py::str("routes")]) {
            shaped = shaped && PyDict_Check(route.ptr());
        }
    }
    if (!shaped) {
        vp::raise(errors::value_error(), "The content of " + where +
                                             " must be a mapping with encoder_type, encoder_name and a "
                                             "list of route mappings under routes. Fix the file and retry.");
    }
    py::object encoder_type = config[py::str("encoder_type")];
    // The string test comes first so that a value such as `encoder_type: 5` gets this message
    // rather than a failed C++ cast.
    if (!PyUnicode_Check(encoder_type.ptr()) || !local_encoder_types().count(encoder_type.cast<std::string>())) {
        vp::raise(errors::value_error(),
                  "Unsupported encoder_type " + vp::safe_repr(encoder_type) + " in " + where +
                      ". Route-layer files may name only the local encoders clip (also written as "
                      "base), fastembed, huggingface and vit. Use one of them, or build the router "
                      "with an encoder.");
    }
    for (py::handle route : config[py::str("routes")]) {
        // A missing entry and an explicit null both give None and pass. Anything else under `llm`
        // is refused, even an empty mapping.
        if (!route.attr("get")("llm").is_none()) {
            vp::raise(errors::value_error(),
                      "Route " + vp::safe_repr(route.attr("get")("name")) + " of " + where +
                          " names an llm. Route-layer files are data and llm entries are refused. "
                          "Remove the entry and retry.");
        }
    }
}

// The encoder a file names; CLIP goes through the project's encoder (the library's returns a flat vector
// for one document and normalises batches down the columns).
py::object layer_file_encoder(py::handle encoder_type, py::handle encoder_name, const py::str &path) {
    // The type has already passed `check_layer_config`, so only fastembed, huggingface and vit
    // reach the library's `AutoEncoder`, whose `model` is the actual encoder. Of the name only its
    // presence was checked; its value goes on as the file has it.
    const std::string type = py::str(encoder_type);
    py::object encoder = type == "clip" || type == "base"
                             ? clip_image_encoder(encoder_name)
                             : vp::Module::import("semantic_router.encoders")
                                   .attr("AutoEncoder")(py::arg("type") = encoder_type, py::arg("name") = encoder_name)
                                   .attr("model");
    // Applies to both branches, so the route layer is handed nothing but a DenseEncoder.
    if (!vp::isinstance(encoder, dense_encoder())) {
        vp::raise(errors::value_error(), "The encoder of " + vp::safe_repr(path) +
                                             " is not a dense encoder. Use a dense "
                                             "encoder type and retry.");
    }
    return encoder;
}

}  // namespace

// Imports the CLIP encoder's module at the call, so files naming another encoder never load it.
py::object clip_image_encoder(py::handle name) {
    return vp::Module::import("vorl_pipeline.router.backend.aurelio.encoders.clip_encoder")
        .attr("CLIPImageEncoder")(py::arg("name") = name);
}

// The steps run from cheap to costly: extension, parsing, checks, then the encoder, then the
// routes. The library is imported first, so its absence shows before the file is opened.
py::object load_route_layer_file(py::handle file_path) {
    py::object layer_class = vp::Module::import("semantic_router.routers").attr("SemanticRouter");
    // Turns a path object such as `pathlib.Path` into text, which the suffix tests need.
    py::str path = VP_IMPORT("os", "fspath")(file_path);
    const std::string text = path;
    // The suffix alone picks the parser, case-sensitively: "routes.JSON" and "routes.yml" are both
    // refused.
    const bool is_json = text.ends_with(".json");
    if (!is_json && !text.ends_with(".yaml")) {
        vp::raise(errors::value_error(),
                  "Unsupported file extension: " + vp::safe_repr(path) +
                      ". The extension must be either '.json' or '.yaml'. Use a file with one of these "
                      "extensions.");
    }
    py::object config = read_layer_file(path, is_json);
    // Must precede the encoder's construction, since this is what limits which encoder types a
    // file can have built.
    check_layer_config(config, path);
    py::object encoder = layer_file_encoder(config[py::str("encoder_type")], config[py::str("encoder_name")], path);
    py::object route = vp::Module::import("semantic_router").attr("Route");
    py::list routes;
    for (py::handle route_data : config[py::str("routes")]) {
        // Each mapping is unpacked into keywords of the library's Route, so its keys must be names
        // Route accepts. The cast to a dict does no checking of its own and relies on
        // `check_layer_config` having refused other entries.
        routes.append(route(**py::reinterpret_borrow<py::dict>(route_data)));
    }
    // Only the encoder and the routes come from the file; other top-level keys in it are ignored.
    return layer_class(py::arg("encoder") = encoder, py::arg("routes") = routes, py::arg("auto_sync") = "local");
}

}  // namespace vorl::aurelio
