// Private to the bridge's importer: what module.cpp (the registry, the meta-path importer) and its parts share:
// module.path_finder.cpp (the path-entry finder of a native package folder) and module.installation.cpp (the
// importer and the path hook put into `sys`).
#pragma once

#include "native/module.hpp"

#include <map>
#include <string>
#include <unordered_map>

namespace vp::importer {
namespace py = pybind11;

struct ModuleEntry {
    bool is_package;
    ModuleBody body;
};

// The registered modules, by dotted name.
std::unordered_map<std::string, ModuleEntry> &registry();
const ModuleEntry *find_entry(const std::string &name);

// Where the package lives; set once, when the root module first runs.
struct Installation {
    std::string root_name;
    std::string origin;  // the shared object
    std::string root_dir;
    std::map<std::string, std::string> package_of_dir;  // folder -> native package
    PyObject *importer = nullptr;                       // the meta-path finder (kept for the process)
    PyObject *path_hook = nullptr;
};

Installation &installation();

// The folder of the package `name`.
std::string dir_of(const std::string &name);

// The ModuleSpec of a registered module, loaded by `loader`.
py::object spec_of(py::handle loader, const std::string &name, const ModuleEntry &entry);

// The meta-path importer, which finds and loads the registered modules.
py::object make_importer(Module root);

// ---- module.path_finder.cpp ---------------------------------------------------------------------------------

// The path hook that makes the finder of a native package folder.
py::object make_path_hook(Module root);

}  // namespace vp::importer
