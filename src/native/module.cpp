#include "native/module.hpp"

#include "native/classes.hpp"
#include "native/support.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vp {
namespace {

struct ModuleEntry {
    bool is_package;
    ModuleBody body;
};

std::unordered_map<std::string, ModuleEntry> &registry() {
    static std::unordered_map<std::string, ModuleEntry> modules;
    return modules;
}

const ModuleEntry *find_entry(const std::string &name) {
    auto it = registry().find(name);
    return it == registry().end() ? nullptr : &it->second;
}

// Directory of a package of the tree, under the folder that holds the extension.
std::string package_dir(const std::string &root_dir, const std::string &root_name, const std::string &name) {
    std::string dir = root_dir;
    for (size_t pos = root_name.size(); pos < name.size();) {
        size_t next = name.find('.', pos + 1);
        dir += "/" + name.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        pos = next == std::string::npos ? name.size() : next;
    }
    return dir;
}

}  // namespace

Module Module::import(const char *name) {
    PyObject *module = PyImport_ImportModule(name);
    if (module == nullptr) {
        raise_pending();
    }
    return py::reinterpret_steal<Module>(module);
}

RegisterModule::RegisterModule(const char *dotted_name, bool is_package, ModuleBody body) {
    registry().emplace(dotted_name, ModuleEntry{is_package, body});
}

namespace {

// Where the package lives; set once, when the root module first runs.
struct Installation {
    std::string root_name;
    std::string origin;  // the shared object
    std::string root_dir;
    std::map<std::string, std::string> package_of_dir;  // folder -> native package
    PyObject *importer = nullptr;                        // the meta-path finder (kept for the process)
    PyObject *path_hook = nullptr;
};

Installation &installation() {
    static Installation state;
    return state;
}

std::string dir_of(const std::string &name) {
    const Installation &at = installation();
    return package_dir(at.root_dir, at.root_name, name);
}

[[noreturn]] void no_native_module(const std::string &name) {
    raise(VP_IMPORT("builtins", "ImportError"), "no native module named '" + name + "'");
}

// The ModuleSpec of a registered module, loaded by `loader`.
py::object spec_of(py::handle loader, const std::string &name, const ModuleEntry &entry) {
    py::object spec = VP_IMPORT("importlib.machinery", "ModuleSpec")(
        name, loader, py::arg("origin") = installation().origin, py::arg("is_package") = entry.is_package);
    spec.attr("has_location") = true;
    if (entry.is_package) {
        py::list locations;
        locations.append(dir_of(name));
        spec.attr("submodule_search_locations") = locations;
    }
    return spec;
}

// The registered modules directly inside `package`, by name.
std::vector<std::pair<std::string, bool>> native_children(const std::string &package) {
    std::vector<std::pair<std::string, bool>> children;
    const std::string prefix = package + ".";
    for (const auto &[name, entry] : registry()) {
        if (name.starts_with(prefix) && name.find('.', prefix.size()) == std::string::npos) {
            children.emplace_back(name.substr(prefix.size()), entry.is_package);
        }
    }
    std::sort(children.begin(), children.end());
    return children;
}

py::object make_resource_reader_class(Module root) {
    ClassBuilder reader(root, "NativeResourceReader");
    reader.doc("Resource reader of a native package: its data files lie in the package folder.")
        .def("__init__", "self, path", [](py::handle self, py::handle path) { self.attr("path") = path; })
        .def("files", "self", [](py::handle self) { return VP_IMPORT("pathlib", "Path")(self.attr("path")); });
    return reader.build(false);
}

py::object make_importer(Module root) {
    py::object reader_class = make_resource_reader_class(root);
    ClassBuilder importer(root, "NativeImporter");
    importer.doc("Finds and loads the native modules of the package.")
        .def("find_spec", "self, fullname, path=None, target=None",
             [](py::handle self, py::handle fullname, py::handle, py::handle) -> py::object {
                 const ModuleEntry *entry = find_entry(py::str(fullname));
                 return entry ? spec_of(self, py::str(fullname), *entry) : py::none();
             })
        .def("create_module", "self, spec", [](py::handle, py::handle) {})
        .def("exec_module", "self, module",
             [](py::handle, py::handle module) {
                 const std::string name = py::str(module.attr("__spec__").attr("name"));
                 const ModuleEntry *entry = find_entry(name);
                 if (!entry) {
                     no_native_module(name);
                 }
                 entry->body(py::reinterpret_borrow<Module>(module));
             })
        .def("is_package", "self, fullname",
             [](py::handle, py::handle fullname) {
                 const ModuleEntry *entry = find_entry(py::str(fullname));
                 if (!entry) {
                     no_native_module(py::str(fullname));
                 }
                 return entry->is_package;
             })
        .def("get_resource_reader", "self, fullname", Captures{reader_class},
             [](py::handle reader, py::handle, py::handle fullname) -> py::object {
                 const std::string name = py::str(fullname);
                 const ModuleEntry *entry = find_entry(name);
                 if (!entry || !entry->is_package) {
                     return py::none();
                 }
                 return reader(dir_of(name));
             });
    return importer.build(false)();
}

// The path-entry finder of one native package folder: lists the package's native submodules for
// pkgutil (iter_modules) beside what the folder's ordinary finder lists, and answers for them.
py::object make_path_finder_class(Module root) {
    ClassBuilder finder(root, "NativePathFinder");
    finder.doc("Path-entry finder of a native package folder.")
        .def("__init__", "self, package, path, fallback",
             [](py::handle self, py::handle package, py::handle path, py::handle fallback) {
                 self.attr("package") = package;
                 self.attr("path") = path;
                 self.attr("fallback") = fallback;
             })
        .def("find_spec", "self, fullname, target=None",
             [](py::handle self, py::handle fullname, py::handle target) -> py::object {
                 const std::string name = py::str(fullname);
                 if (const ModuleEntry *entry = find_entry(name)) {
                     return spec_of(installation().importer, name, *entry);
                 }
                 py::object fallback = self.attr("fallback");
                 return fallback.is_none() ? py::none() : fallback.attr("find_spec")(fullname, target);
             })
        .def("invalidate_caches", "self",
             [](py::handle self) {
                 py::object fallback = self.attr("fallback");
                 if (!fallback.is_none()) {
                     fallback.attr("invalidate_caches")();
                 }
             })
        .def("iter_modules", "self, prefix=''", [](py::handle self, py::handle prefix) -> py::object {
            const std::string text = py::str(prefix);
            py::list found;
            py::set names;
            for (const auto &[name, is_package] : native_children(py::str(self.attr("package")))) {
                py::str full(text + name);
                names.add(full);
                found.append(py::make_tuple(full, is_package));
            }
            py::object fallback = self.attr("fallback");
            if (!fallback.is_none()) {
                for (py::handle item : VP_IMPORT("pkgutil", "iter_importer_modules")(fallback, prefix)) {
                    if (!names.contains(item[py::int_(0)])) {
                        found.append(item);
                    }
                }
            }
            return found;
        });
    return finder.build(false);
}

// The finder the path hooks after `hook` make for `path` (the folder's ordinary finder), or None.
py::object ordinary_finder(py::handle hook, py::handle path) {
    for (py::handle other : Module::import("sys").attr("path_hooks")) {
        if (other.is(hook)) {
            continue;
        }
        try {
            return other(path);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ImportError)) {
                throw;
            }
        }
    }
    return py::none();
}

py::object make_path_hook(Module root) {
    py::object finder_class = make_path_finder_class(root);
    return make_function("native_path_hook", "native_path_hook", installation().root_name, "path",
                         Captures{finder_class}, [](py::handle finder_class, py::handle path) -> py::object {
                             const Installation &at = installation();
                             auto it = PyUnicode_Check(path.ptr()) ? at.package_of_dir.find(py::str(path))
                                                                   : at.package_of_dir.end();
                             if (it == at.package_of_dir.end()) {
                                 raise(VP_IMPORT("builtins", "ImportError"), "not a native package folder");
                             }
                             return finder_class(it->second, path, ordinary_finder(at.path_hook, path));
                         });
}

// Puts `item` at `index` of the list `sys.<name>` unless it is there already.
void insert_once(const char *name, py::handle item, size_t index) {
    py::list entries = Module::import("sys").attr(name);
    for (py::handle entry : entries) {
        if (entry.is(item)) {
            return;
        }
    }
    entries.insert(std::min(index, py::len(entries)), item);
}

}  // namespace

void install_importer(Module root) {
    Installation &at = installation();
    if (!at.importer) {
        at.root_name = py::str(root.attr("__name__"));
        at.origin = py::str(root.attr("__file__"));
        at.root_dir = py::str(root.attr("__path__")[py::int_(0)]);
        at.package_of_dir.emplace(at.root_dir, at.root_name);
        for (const auto &[name, entry] : registry()) {
            if (entry.is_package) {
                at.package_of_dir.emplace(dir_of(name), name);
            }
        }
        at.importer = make_importer(root).release().ptr();
        at.path_hook = make_path_hook(root).release().ptr();
    }
    // Ahead of the path finder: otherwise a data folder named like a native package would be found
    // first, as a namespace package.
    py::list meta_path = Module::import("sys").attr("meta_path");
    py::handle path_finder = VP_IMPORT("importlib.machinery", "PathFinder");
    size_t index = py::len(meta_path);
    for (size_t i = 0; i < py::len(meta_path); ++i) {
        if (py::handle(meta_path[i]).is(path_finder)) {
            index = i;
            break;
        }
    }
    insert_once("meta_path", at.importer, index);
    insert_once("path_hooks", at.path_hook, 0);
    py::object cache = Module::import("sys").attr("path_importer_cache");
    for (const auto &[dir, package] : at.package_of_dir) {
        cache.attr("pop")(dir, py::none());  // finders made before the hook was there
    }
}

void lazy_exports(Module module, std::initializer_list<std::pair<const char *, const char *>> name_to_module,
                  LazyListing listing) {
    py::dict table;
    for (const auto &[export_name, source] : name_to_module) {
        table[export_name] = source;
    }
    module.attr("_LAZY_IMPORTS") = table;
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object annotations = py::getattr(module, "__annotations__", py::dict());
    annotations["_LAZY_IMPORTS"] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type))
        [py::make_tuple(str_type, str_type)];
    module.attr("__annotations__") = annotations;

    const std::string module_name = py::str(module.attr("__name__"));
    auto namespace_of = [module_name]() -> py::object {
        return Module::import("sys").attr("modules")[module_name.c_str()].attr("__dict__");
    };
    def(module, "__getattr__", "name", [namespace_of, module_name](py::handle name) -> py::object {
        py::object source = namespace_of()[VP_STR("_LAZY_IMPORTS")].attr("get")(name);
        if (source.is_none()) {
            // `name` and `obj` set, as Python sets them, for its suggestions.
            py::object error = VP_IMPORT("builtins", "AttributeError")(
                "The module has no attribute " + safe_repr(name) + ". Use an attribute that the module exports.",
                py::arg("name") = name,
                py::arg("obj") = Module::import("sys").attr("modules")[module_name.c_str()]);
            raise_instance(error);
        }
        return VP_IMPORT("importlib", "import_module")(source).attr(name);
    });
    if (listing == LazyListing::unlisted) {
        return;
    }
    def(module, "__dir__", "", [namespace_of]() -> py::object {
        py::object names = VP_IMPORT("builtins", "set")(namespace_of().attr("keys")());
        names.attr("update")(namespace_of()[VP_STR("_LAZY_IMPORTS")]);
        return VP_IMPORT("builtins", "sorted")(names);
    });
}

void set_all(Module module, std::initializer_list<const char *> names) {
    py::list all;
    for (const char *name : names) {
        all.append(name);
    }
    module.attr("__all__") = all;
}

}  // namespace vp
