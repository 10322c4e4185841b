// The TypeError texts of a call whose arguments do not bind, worded as the interpreter words them.
#include "native/function.parts.hpp"

#include <string>
#include <vector>

namespace vp {

// Turns one object into the message through a format that must consume exactly one PyObject
// argument. If building the text fails, the error raised by that attempt stays pending, so false
// still means an exception is set and callers can return the result directly.
bool FunctionBinder::fail(FunctionSpec &s, const char *format, PyObject *detail) {
    PyObject *text = PyUnicode_FromFormat(format, detail);
    if (text) {
        PyErr_Format(PyExc_TypeError, "%U() %U", s.qualname.ptr(), text);
        Py_DECREF(text);
    }
    return false;
}

bool FunctionBinder::fail(FunctionSpec &s, const std::string &text) {
    PyErr_Format(PyExc_TypeError, "%U() %s", s.qualname.ptr(), text.c_str());
    return false;
}

std::string FunctionBinder::name_list(const std::vector<std::string> &names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            // Two names give "'a' and 'b'"; three give "'a', 'b', and 'c'", with the comma kept
            // before the last "and".
            text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        }
        text += "'" + names[i] + "'";
    }
    return text;
}

// With required 1, positional 2 and 3 given, the text is "takes from 1 to 2 positional arguments
// but 3 were given".
bool FunctionBinder::too_many_positional(FunctionSpec &s, const Args &out, size_t given) {
    const bool range = s.required_positional < s.positional;
    std::string text = "takes " + (range ? "from " + std::to_string(s.required_positional) + " to " : std::string()) +
                       std::to_string(s.positional) + " positional argument" + (range || s.positional != 1 ? "s" : "") +
                       " but " + std::to_string(given);
    size_t keyword_only = 0;
    for (size_t j = 0; j < s.params.size(); ++j) {
        // Counts keyword-only parameters the caller supplied. This holds because bind calls here
        // before it fills in defaults.
        keyword_only += s.params[j].kind == ParamKind::KeywordOnly && out.values_[j] ? 1 : 0;
    }
    if (keyword_only > 0) {
        // One positional allowed, two given and one keyword-only supplied reads "takes 1
        // positional argument but 2 positional arguments (and 1 keyword-only argument) were
        // given".
        text += std::string(" positional argument") + (given == 1 ? "" : "s") + " (and " +
                std::to_string(keyword_only) + " keyword-only argument" + (keyword_only == 1 ? "" : "s") + ")";
    }
    return fail(s, text + (given == 1 && keyword_only == 0 ? " was" : " were") + " given");
}

bool FunctionBinder::missing(FunctionSpec &s, const Args &out, bool keyword_only) {
    std::vector<std::string> names;
    for (size_t j = 0; j < s.params.size(); ++j) {
        const Param &p = s.params[j];
        bool is_keyword_only = p.kind == ParamKind::KeywordOnly;
        bool is_positional = p.kind == ParamKind::PositionalOnly || p.kind == ParamKind::PositionalOrKeyword;
        // An empty slot without a default marks a missing argument; only the requested group is
        // listed.
        if (!out.values_[j] && !p.default_value && (keyword_only ? is_keyword_only : is_positional)) {
            names.push_back(p.name);
        }
    }
    return fail(s, "missing " + std::to_string(names.size()) + " required " +
                       (keyword_only ? "keyword-only" : "positional") + " argument" + (names.size() == 1 ? "" : "s") +
                       ": " + name_list(names));
}

}  // namespace vp
