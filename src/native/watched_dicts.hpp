// Answers read from dicts that seldom change (module namespaces), kept until one of those dicts changes. One dict
// watcher serves every dict watched here and counts their changes (an entry set or deleted, the dict cleared,
// cloned or freed): an answer found at one count holds while the count stays. Only for dicts that every change
// goes through: an instance's attribute dict is not one (an attribute set on an instance whose values the
// interpreter keeps inline reaches no watcher).
#pragma once

#include "native/python.hpp"

#include <cstdint>

namespace vp {
namespace py = pybind11;

namespace detail {

inline std::uint64_t dict_change_count = 1;

inline int count_dict_change(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) {
    ++dict_change_count;
    return 0;
}

// The watcher's id, or -1 when the interpreter had none left (nothing is then kept).
inline int dict_watcher_id() {
    static const int id = [] {
        int made = PyDict_AddWatcher(count_dict_change);
        if (made < 0) {
            PyErr_Clear();
        }
        return made;
    }();
    return id;
}

}  // namespace detail

// Changes of the watched dicts so far; 0 when no dict can be watched, a count no kept answer holds at.
inline std::uint64_t watched_dict_changes() {
    return detail::dict_watcher_id() < 0 ? 0 : detail::dict_change_count;
}

// Counts the changes of `dict` from now on (watching a dict twice is watching it once).
inline void watch_dict(py::handle dict) {
    int id = detail::dict_watcher_id();
    if (id >= 0 && PyDict_Watch(id, dict.ptr()) < 0) {
        raise_pending();
    }
}

// An answer found while the watched dicts it was read from stood at one count.
template <typename Answer>
struct KeptWhileWatched {
    std::uint64_t at = 0;
    Answer answer{};

    bool holds() const { return at != 0 && at == watched_dict_changes(); }
};

}  // namespace vp
