// The importer's installation: the meta-path importer and the path hook put into `sys` once, ahead of the
// ordinary path finder.
#include "native/module.parts.hpp"
#include "native/support.hpp"

#include <algorithm>
#include <string>

namespace vp {

namespace {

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
    using namespace importer;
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

}  // namespace vp
