// A deep copy that never fails on an uncopyable value: the containers around it are copied and
// only the value itself is shared.
#include "native/bridge.hpp"
#include "vorl_pipeline/utils/redaction.hpp"

namespace {
namespace py = pybind11;

// Types already reported as uncopyable; one warning per type for the life of the process.
const py::object &warned_types() { return VP_CACHED(VP_IMPORT("weakref", "WeakSet")()); }

// Goes by the value's type, so a second failing value of a type already in the set is shared
// without a log line. The set holds types weakly and does not keep a dynamically made class alive.
void warn_uncopyable(py::handle value, py::handle error) {
    py::handle type = py::type::handle_of(value);
    int seen = PySequence_Contains(warned_types().ptr(), type.ptr());
    if (seen != 0) {
        // A membership test that itself fails counts as already reported: its error is cleared, so
        // that reporting does not stop the copy.
        if (seen < 0) {
            PyErr_Clear();
        }
        return;
    }
    warned_types().attr("add")(type);
    std::string name = vp::safe_str(type.attr("__module__")) + "." + vp::safe_str(type.attr("__qualname__"));
    VP_CACHED(VP_IMPORT("logging", "getLogger")("vorl_pipeline.utils.copy"))
        .attr("warning")("Could not deep-copy a value of type %s, sharing it instead: %s", name,
                         vorl::redaction::redacted_text(error));
}

// Counts each nested copy() against Python's recursion limit. Very deep nesting then ends in a
// RecursionError that safe_deepcopy can handle, instead of overflowing the C++ stack.
struct RecursionGuard {
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" while copying a value")) {
            throw py::error_already_set();
        }
    }
    ~RecursionGuard() {
        // Py_LeaveRecursiveCall works on the current thread state, so it is skipped when the
        // thread has none attached.
        if (vp::thread_state_attached()) {
            Py_LeaveRecursiveCall();
        }
    }
    // A copied guard would leave twice for one enter and upset the count.
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// Walks the built-in containers of a value and deep-copies each leaf on its own, sharing the
// leaves that refuse. One memo for the whole walk keeps shared objects shared in the copy.
class Copier {
public:
    // The memo's own address is the key under which copy.deepcopy keeps originals alive. Creating
    // that list first puts it ahead of each leaf's entries, so the rollback in copy_leaf does not
    // delete it.
    Copier() { memo_[py::int_(reinterpret_cast<std::uintptr_t>(memo_.ptr()))] = py::list(); }

    py::object copy(py::handle obj) {
        RecursionGuard guard;
        py::int_ key(reinterpret_cast<std::uintptr_t>(obj.ptr()));
        if (PyObject *done = PyDict_GetItemWithError(memo_.ptr(), key.ptr())) {
            return py::reinterpret_borrow<py::object>(done);
        }
        // The lookup returns null both for an absent key and for an error; only the pending
        // exception tells them apart.
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        if (PyList_CheckExact(obj.ptr())) {
            py::list result;
            // The empty copy is recorded before its items are visited. For a list l that contains
            // itself, the inner copy(l) finds this result and the recursion stops.
            memo_[key] = result;
            for (py::handle item : py::reinterpret_borrow<py::list>(obj)) {
                result.append(copy(item));
            }
            return result;
        }
        if (PyDict_CheckExact(obj.ptr())) {
            py::dict result;
            memo_[key] = result;
            for (auto [name, value] : py::reinterpret_borrow<py::dict>(obj)) {
                result[copy(name)] = copy(value);
            }
            return result;
        }
        if (PyTuple_CheckExact(obj.ptr()) || PySet_CheckExact(obj.ptr()) || PyFrozenSet_CheckExact(obj.ptr())) {
            return copy_immutable_container(obj, key);
        }
        // The tests above match exact types only. A subclass of list or dict is one leaf, so a
        // single uncopyable item inside it makes the whole object shared.
        return copy_leaf(obj, key);
    }

private:
    // Tuples and sets: items first (a cycle through a mutable item may have copied `obj` meanwhile).
    py::object copy_immutable_container(py::handle obj, const py::int_ &key) {
        py::list items;
        bool changed = false;
        for (py::handle item : py::reinterpret_borrow<py::iterable>(obj)) {
            py::object copied = copy(item);
            changed = changed || !copied.is(item);
            items.append(copied);
        }
        // Take t = ([],) with t itself appended to the inner list. Copying the list meets t again
        // and builds and records its copy; the outer call must return that one, or the result
        // would hold two different tuples.
        if (PyObject *done = PyDict_GetItemWithError(memo_.ptr(), key.ptr())) {
            return py::reinterpret_borrow<py::object>(done);
        }
        py::object result;
        if (PyTuple_CheckExact(obj.ptr())) {
            // A tuple is rebuilt only if an item changed: (1, "a") comes back as itself, ([],) as
            // a new tuple.
            result = changed ? py::object(py::tuple(items)) : py::reinterpret_borrow<py::object>(obj);
        } else if (PySet_CheckExact(obj.ptr())) {
            result = py::set(items);
        } else {
            result = py::reinterpret_steal<py::object>(PyFrozenSet_New(items.ptr()));
            if (!result) {
                throw py::error_already_set();
            }
        }
        memo_[key] = result;
        return result;
    }

    py::object copy_leaf(py::handle obj, const py::int_ &key) {
        // Dicts keep insertion order, so entries from this index on belong to this attempt. With 3
        // entries before and 5 after a failure, the keys at 3 and 4 are removed.
        Py_ssize_t memo_size = PyDict_Size(memo_.ptr());
        py::object error;
        try {
            return VP_IMPORT("copy", "deepcopy")(obj, memo_);
        } catch (py::error_already_set &e) {
            error = vp::catch_exception(e);
        }
        // Drop what the failed attempt left half-built in the memo, then share the leaf.
        py::list added = py::list(memo_)[py::slice(memo_size, PyDict_Size(memo_.ptr()), 1)];
        for (py::handle stale : added) {
            PyDict_DelItem(memo_.ptr(), stale.ptr());
        }
        warn_uncopyable(obj, error);
        // Later references to the same object find it here and share it without a second attempt.
        memo_[key] = obj;
        return py::reinterpret_borrow<py::object>(obj);
    }

    py::dict memo_;
};

// Tries a plain deepcopy first and walks the containers only when that fails, with a new memo. If
// the walk fails too, for instance on nesting that is too deep, the whole value is shared.
py::object safe_deepcopy(py::handle obj) {
    try {
        return VP_IMPORT("copy", "deepcopy")(obj);
    } catch (py::error_already_set &e) {
        vp::catch_exception(e);
    }
    try {
        return Copier().copy(obj);
    } catch (py::error_already_set &e) {
        warn_uncopyable(obj, vp::catch_exception(e));
        return py::reinterpret_borrow<py::object>(obj);
    }
}

}  // namespace

VP_MODULE("vorl_pipeline.utils.copy", false) {
    module.doc() = "A deep copy that shares the values that cannot be copied instead of failing.";
    py::object any = VP_IMPORT("typing", "Any");
    module.attr("copy") = VP_MODULE_OBJ("copy");
    module.attr("Any") = any;
    vp::def(module, "safe_deepcopy", vp::Signature("obj").annotate("obj", any).returns(any),
            safe_deepcopy,
            {.doc = "A deep copy of `obj`. Containers are always copied; a value that refuses to be copied is "
                    "shared with the copy (and its type reported once as a warning)."});
}
