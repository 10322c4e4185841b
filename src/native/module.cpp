#include "native/module.hpp"

#include "native/classes.hpp"
#include "native/support.hpp"

#include <string>
#include <unordered_map>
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

RegisterModule::RegisterModule(const char *dotted_name, bool is_package, ModuleBody body) {
    registry().emplace(dotted_name, ModuleEntry{is_package, body});
}

void install_importer(py::module_ root) {
    const std::string root_name = py::str(root.attr("__name__"));
    const std::string origin = py::str(root.attr("__file__"));
    const std::string root_dir = py::str(root.attr("__path__")[py::int_(0)]);

    ClassBuilder reader(root, "NativeResourceReader");
    reader.doc("Resource reader of a native package: its data files lie in the package folder.")
        .def("__init__", "self, path", [](Args &a) {
            a[0].attr("path") = a[1];
            return py::none();
        })
        .def("files", "self", [](Args &a) { return VP_IMPORT("pathlib", "Path")(a[0].attr("path")); });
    py::object reader_class = reader.build(false);

    auto dir_of = [root_dir, root_name](const std::string &name) { return package_dir(root_dir, root_name, name); };

    ClassBuilder importer(root, "NativeImporter");
    importer.doc("Finds and loads the native modules of the package.")
        .def("find_spec", "self, fullname, path=None, target=None",
             [root_name, origin, dir_of](Args &a) -> py::object {
                 const std::string name = py::str(a[1]);
                 if (name == root_name || !name.starts_with(root_name + ".")) {
                     return py::none();
                 }
                 const ModuleEntry *entry = find_entry(name);
                 if (!entry) {
                     py::object error = VP_IMPORT("builtins", "ModuleNotFoundError")(
                         "No module named '" + name + "'", py::arg("name") = name);
                     raise_instance(error);
                 }
                 py::object spec = VP_IMPORT("importlib.machinery", "ModuleSpec")(
                     name, a[0], py::arg("origin") = origin, py::arg("is_package") = entry->is_package);
                 spec.attr("has_location") = true;
                 if (entry->is_package) {
                     py::list locations;
                     locations.append(dir_of(name));
                     spec.attr("submodule_search_locations") = locations;
                 }
                 return spec;
             })
        .def("create_module", "self, spec", [](Args &) { return py::none(); })
        .def("exec_module", "self, module",
             [](Args &a) {
                 const std::string name = py::str(a[1].attr("__spec__").attr("name"));
                 const ModuleEntry *entry = find_entry(name);
                 if (!entry) {
                     raise(VP_IMPORT("builtins", "ImportError"), "no native module named '" + name + "'");
                 }
                 entry->body(py::reinterpret_borrow<py::module_>(a[1]));
                 return py::none();
             })
        .def("is_package", "self, fullname",
             [](Args &a) {
                 const ModuleEntry *entry = find_entry(py::str(a[1]));
                 if (!entry) {
                     raise(VP_IMPORT("builtins", "ImportError"), "no native module named '" +
                                                                    std::string(py::str(a[1])) + "'");
                 }
                 return py::bool_(entry->is_package);
             })
        .def("get_resource_reader", "self, fullname",
             [reader_class, dir_of](Args &a) -> py::object {
                 const std::string name = py::str(a[1]);
                 const ModuleEntry *entry = find_entry(name);
                 if (!entry || !entry->is_package) {
                     return py::none();
                 }
                 return reader_class(dir_of(name));
             });
    py::object importer_class = importer.build(false);

    py::list meta_path = py::module_::import("sys").attr("meta_path");
    py::handle path_finder = VP_IMPORT("importlib.machinery", "PathFinder");
    size_t index = py::len(meta_path);
    for (size_t i = 0; i < py::len(meta_path); ++i) {
        py::object finder = meta_path[i];
        if (py::type::handle_of(finder).is(importer_class) ||
            py::str(py::type::handle_of(finder).attr("__qualname__")).equal(py::str("NativeImporter"))) {
            return;  // already installed
        }
        if (finder.is(path_finder) && index == py::len(meta_path)) {
            index = i;
        }
    }
    meta_path.insert(index, importer_class());
}

void lazy_exports(py::module_ module, std::initializer_list<std::pair<const char *, const char *>> name_to_module) {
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
        return py::module_::import("sys").attr("modules")[module_name.c_str()].attr("__dict__");
    };
    def(module, "__getattr__", "name", [namespace_of](py::handle name) -> py::object {
        py::object source = namespace_of()[VP_STR("_LAZY_IMPORTS")].attr("get")(name);
        if (source.is_none()) {
            py::object error = VP_IMPORT("builtins", "AttributeError")(
                "The module has no attribute " + safe_repr(name) + ". Use an attribute that the module exports.",
                py::arg("name") = name);
            raise_instance(error);
        }
        return VP_IMPORT("importlib", "import_module")(source).attr(name);
    });
    def(module, "__dir__", "", [namespace_of]() -> py::object {
        py::object names = VP_IMPORT("builtins", "set")(namespace_of().attr("keys")());
        names.attr("update")(namespace_of()[VP_STR("_LAZY_IMPORTS")]);
        return VP_IMPORT("builtins", "sorted")(names);
    });
}

void set_all(py::module_ module, std::initializer_list<const char *> names) {
    py::list all;
    for (const char *name : names) {
        all.append(name);
    }
    module.attr("__all__") = all;
}

}  // namespace vp
