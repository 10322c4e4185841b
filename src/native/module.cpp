/*
 * Serves imports of native modules from a table that static registration objects fill with a name,
 * a package flag and a body. The importer's `find_spec` turns an entry into a ModuleSpec, Python
 * creates the module object, and `exec_module` then runs the registered body on it. Folder paths
 * and the origin come from the shared installation state, which must be filled before any spec is
 * made.
 */
#include "native/module.hpp"

#include "native/classes.hpp"
#include "native/module.parts.hpp"
#include "native/support.hpp"

#include <string>
#include <unordered_map>

namespace vp {

namespace importer {

namespace {

// Directory of a package of the tree, under the folder that holds the extension.
std::string package_dir(const std::string &root_dir, const std::string &root_name, const std::string &name) {
    std::string dir = root_dir;
    // `pos` stays on the dot before the next component. With root "pkg" in "/x/pkg", the name
    // "pkg.a.b" adds "/a" and then "/b", giving "/x/pkg/a/b"; the root name itself skips the loop.
    // `name` must begin with the root name, as only its length is used.
    for (size_t pos = root_name.size(); pos < name.size();) {
        size_t next = name.find('.', pos + 1);
        dir += "/" + name.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        pos = next == std::string::npos ? name.size() : next;
    }
    return dir;
}

}  // namespace

std::unordered_map<std::string, ModuleEntry> &registry() {
    // Registration runs from static constructors in several source files, whose relative order is
    // not fixed, so the map is created on first use.
    static std::unordered_map<std::string, ModuleEntry> modules;
    return modules;
}

const ModuleEntry *find_entry(const std::string &name) {
    auto it = registry().find(name);
    // The pointer stays valid as more modules register, because rehashing an unordered_map does
    // not move its elements.
    return it == registry().end() ? nullptr : &it->second;
}

Installation &installation() {
    static Installation state;
    return state;
}

std::string dir_of(const std::string &name) {
    const Installation &at = installation();
    return package_dir(at.root_dir, at.root_name, name);
}

// The ModuleSpec of a registered module, loaded by `loader`.
py::object spec_of(py::handle loader, const std::string &name, const ModuleEntry &entry) {
    py::object spec = VP_IMPORT("importlib.machinery", "ModuleSpec")(
        name, loader, py::arg("origin") = installation().origin, py::arg("is_package") = entry.is_package);
    // ModuleSpec leaves this false by default; when it is true, the import system sets the
    // module's `__file__` from the origin.
    spec.attr("has_location") = true;
    if (entry.is_package) {
        // These locations become the package's `__path__`, which the import of its submodules
        // relies on.
        py::list locations;
        locations.append(dir_of(name));
        spec.attr("submodule_search_locations") = locations;
    }
    return spec;
}

namespace {

[[noreturn]] void no_native_module(const std::string &name) {
    raise(VP_IMPORT("builtins", "ImportError"), "no native module named '" + name + "'");
}

py::object make_resource_reader_class(Module root) {
    ClassBuilder reader(root, "NativeResourceReader");
    reader.doc("Resource reader of a native package: its data files lie in the package folder.")
        .def("__init__", "self, path", [](py::handle self, py::handle path) { self.attr("path") = path; })
        .def("files", "self", [](py::handle self) { return VP_IMPORT("pathlib", "Path")(self.attr("path")); });
    return reader.build(false);
}

}  // namespace

py::object make_importer(Module root) {
    py::object reader_class = make_resource_reader_class(root);
    ClassBuilder importer(root, "NativeImporter");
    importer.doc("Finds and loads the native modules of the package.")
        .def("find_spec", "self, fullname, path=None, target=None",
             [](py::handle self, py::handle fullname, py::handle, py::handle) -> py::object {
                 const ModuleEntry *entry = find_entry(py::str(fullname));
                 // None passes the name on to the next finder in `sys.meta_path`, so names that
                 // are not registered import as usual.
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
                 // The body fills the module that the import system has already created;
                 // `create_module` returns None, which asks for the default module object.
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
                 // A plain module or an unknown name has no resource folder and gets None, whereas
                 // `is_package` raises ImportError for an unknown name.
                 if (!entry || !entry->is_package) {
                     return py::none();
                 }
                 return reader(dir_of(name));
             });
    // The class is called at once, so the caller receives an importer instance, ready for
    // `sys.meta_path`.
    return importer.build(false)();
}

}  // namespace importer

Module Module::import(const char *name) {
    // For a dotted name this returns the innermost module, unlike `__import__`, which by default
    // returns the top-level package.
    PyObject *module = PyImport_ImportModule(name);
    if (module == nullptr) {
        raise_pending();
    }
    return py::reinterpret_steal<Module>(module);
}

RegisterModule::RegisterModule(const char *dotted_name, bool is_package, ModuleBody body) {
    // Only plain C++ data is stored, so this needs no running interpreter. `emplace` keeps the
    // first entry if a name is registered twice.
    importer::registry().emplace(dotted_name, importer::ModuleEntry{is_package, body});
}

}  // namespace vp
