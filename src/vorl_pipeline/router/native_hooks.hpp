// Native bodies of hooks that a caller runs directly, without attribute lookup and argument binding,
// while the object finds the registering class's own hook; a hook replaced anywhere is called instead.
#pragma once

#include "native/bridge.hpp"

#include <vector>

namespace vorl::router {
namespace py = pybind11;

template <typename Body>
class NativeHooks {
public:
    struct Entry {
        PyObject *hook;  // the class's own entry (a strong reference, kept for the process)
        PyObject *cls;   // the class (a strong reference, kept for the process)
        Body body;
    };

    // Registers `cls`'s own `name` entry as `body` (called once the class is built).
    void add(py::handle cls, py::handle name, Body body) {
        py::object hook = py::reinterpret_borrow<py::dict>(cls.attr("__dict__"))[name];
        entries_.push_back({hook.release().ptr(), cls.inc_ref().ptr(), body});
    }

    // The entry of the `name` that `obj.<name>` finds, or null when it finds another one (a subclass's,
    // an instance's own, or whatever a `__getattribute__` of its class answers).
    const Entry *find(py::handle obj, py::handle name) const {
        PyObject *hook = _PyType_Lookup(Py_TYPE(obj.ptr()), name.ptr());
        for (const Entry &entry : entries_) {
            if (entry.hook == hook) {
                return vp::overrides(obj, entry.cls, name) ? nullptr : &entry;
            }
        }
        return nullptr;
    }

    const std::vector<Entry> &entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

// A concrete router's `_select_route(source, route_filter)`.
using Selection = vp::Coro (*)(py::object self, py::object source, py::object route_filter);

// The `_select_route` bodies that `BaseRouter.route` runs in its own frame.
inline NativeHooks<Selection> &native_selections() {
    static NativeHooks<Selection> registered;
    return registered;
}

// The DM adapter's own `_select` bodies, run in the router's frame.
inline NativeHooks<Selection> &dm_selections() {
    static NativeHooks<Selection> registered;
    return registered;
}

}  // namespace vorl::router
