// SemanticAdapterMixin: reads route files, JSON or YAML documents holding one mapping of settings.
//
// Files are read as UTF-8 (a byte-order mark is accepted), the suffix is matched case-sensitively, YAML
// is read with the safe loader only (plain data), and a document that is empty, is not a mapping, names
// one key twice, is not UTF-8 or is nested too deeply is refused with a message naming the file.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"

#include <cstdint>
#include <string>

namespace {
namespace py = pybind11;

const char *const kModule = "vorl_pipeline.router.backend._mixin.semantic_adapter_mixin";

using vorl::errors::value_error;

bool ends_with(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

[[noreturn]] void refuse_duplicate(py::handle key, py::handle path) {
    vp::raise(value_error(), "Duplicate name " + vp::safe_repr(key) + " in route file " + vp::safe_repr(path) +
                                 ". Give every route and setting one entry and retry.");
}

// A document nested deeper than the readers go: refused naming the file, from the reader's error.
[[noreturn]] void refuse_too_deep(py::handle path, const py::error_already_set &error) {
    vp::raise_from(value_error(), "Route file " + vp::safe_repr(path) +
                                      " is nested too deeply to read. Write the routes as a flat mapping and retry.",
                   error.value());
}

// The object_pairs_hook of the JSON reader: a dict of the pairs, refusing a key given twice.
py::object json_object(py::handle path, py::handle pairs) {
    py::dict mapping;
    for (py::handle pair : pairs) {
        py::object key = pair[py::int_(0)];
        if (mapping.contains(key)) {
            refuse_duplicate(key, path);
        }
        mapping[key] = pair[py::int_(1)];
    }
    return mapping;
}

py::object read_json(py::handle path, py::handle text) {
    py::object hook = vp::make_function("json_object", "json_object", kModule, "pairs",
                                        vp::Captures{py::reinterpret_borrow<py::object>(path)}, json_object);
    try {
        return VP_IMPORT("json", "loads")(text, py::arg("object_pairs_hook") = hook);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_RecursionError)) {
            refuse_too_deep(path, e);
        }
        if (!e.matches(VP_IMPORT("json", "JSONDecodeError"))) {
            throw;
        }
        vp::raise_from(value_error(), "Invalid JSON in configuration file. Fix the JSON syntax and retry.", e.value());
    }
}

// Refuses a mapping node (anywhere in the document) whose scalar keys repeat; aliases are walked once.
void check_yaml_keys(py::handle node, py::handle path, py::set &visited) {
    py::int_ identity(reinterpret_cast<std::uintptr_t>(node.ptr()));
    if (visited.contains(identity)) {
        return;
    }
    visited.add(identity);
    const bool is_mapping = vp::isinstance(node, VP_IMPORT("yaml", "MappingNode"));
    if (!is_mapping && !vp::isinstance(node, VP_IMPORT("yaml", "SequenceNode"))) {
        return;
    }
    py::set keys;
    for (py::handle item : node.attr(VP_STR("value"))) {
        if (!is_mapping) {
            check_yaml_keys(item, path, visited);
            continue;
        }
        py::object key = item[py::int_(0)];
        if (vp::isinstance(key, VP_IMPORT("yaml", "ScalarNode"))) {
            py::tuple written = py::make_tuple(key.attr(VP_STR("tag")), key.attr(VP_STR("value")));
            if (keys.contains(written)) {
                refuse_duplicate(key.attr(VP_STR("value")), path);
            }
            keys.add(written);
        }
        check_yaml_keys(key, path, visited);
        check_yaml_keys(item[py::int_(1)], path, visited);
    }
}

// The document, or None for a file without one; the safe loader builds plain data only.
py::object read_yaml(py::handle path, py::handle text) {
    py::object loader;
    py::object document = py::none();
    try {
        loader = VP_IMPORT("yaml", "SafeLoader")(text);  // refuses unprintable characters itself
        py::object node = loader.attr("get_single_node")();
        if (!node.is_none()) {
            py::set visited;
            check_yaml_keys(node, path, visited);
            document = loader.attr("construct_document")(node);
        }
    } catch (py::error_already_set &e) {
        if (loader) {
            loader.attr("dispose")();
        }
        if (e.matches(PyExc_RecursionError)) {
            refuse_too_deep(path, e);
        }
        if (!e.matches(VP_IMPORT("yaml", "YAMLError"))) {
            throw;
        }
        vp::raise_from(value_error(), "Invalid YAML in configuration file. Fix the YAML syntax and retry.", e.value());
    }
    loader.attr("dispose")();
    return document;
}

py::object read_text(py::handle path) {
    try {
        return vp::with(VP_IMPORT("io", "open")(path, "r", py::arg("encoding") = "utf-8-sig"),
                        [](py::object file) { return file.attr("read")(); });
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_UnicodeDecodeError)) {
            vp::raise_from(value_error(), "Route file " + vp::safe_repr(path) + " is not UTF-8 text (" +
                                              vp::safe_str(e.value()) + "). Save it as UTF-8 and retry.",
                           e.value());
        }
        if (!e.matches(PyExc_FileNotFoundError)) {
            throw;
        }
        vp::raise_from(py::handle(PyExc_FileNotFoundError),
                       "Configuration file not found: " + vp::safe_str(path) + ". Check the file path and retry.",
                       e.value());
    }
}

py::object load_file(py::handle file_path) {
    py::object path = VP_IMPORT("os", "fspath")(file_path);
    py::object text = read_text(path);
    const std::string path_text = py::str(path).cast<std::string>();
    const bool is_json = ends_with(path_text, ".json");
    if (!is_json && !ends_with(path_text, ".yaml") && !ends_with(path_text, ".yml")) {
        vp::raise(value_error(), "Unsupported file extension: " + vp::safe_repr(path) +
                                     ". Supported extensions are: .json, .yaml, .yml. Use a file with one of these "
                                     "extensions.");
    }
    const bool blank = py::len(text.attr("strip")()) == 0;
    py::object document = blank ? py::object(py::none()) : is_json ? read_json(path, text) : read_yaml(path, text);
    if (document.is_none()) {
        vp::raise(value_error(), "Route file " + vp::safe_repr(path) +
                                     " is empty. Write a mapping with `route_examples` or `route_embeddings` and "
                                     "retry.");
    }
    if (!PyDict_Check(document.ptr())) {
        vp::raise(value_error(), "Route file " + vp::safe_repr(path) + " must hold a mapping at the top level, got " +
                                     vp::type_name(document) +
                                     ". Write the settings as a mapping and retry.");
    }
    return document;
}

}  // namespace

VP_MODULE(kModule, false) {
    module.doc() = "Mixin of the semantic adapters: the route-file loader.";
    vp::ClassBuilder mixin(module, "SemanticAdapterMixin");
    mixin.doc("Loads route files for the semantic adapters.")
        .def_staticmethod("_load_file", "file_path", load_file,
                          {.doc = "The settings mapping of a JSON (.json) or YAML (.yaml, .yml) route file."});
    mixin.build();
}
