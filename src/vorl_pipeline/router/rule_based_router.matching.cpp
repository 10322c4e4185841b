// RuleBasedRouter's rule steps: a source split by the rules' windows, each piece prepared and matched against
// the keywords, and a ruleset's rules combined; a step replaced on the class is called in place of its own.
#include "vorl_pipeline/router/rule_based_router.parts.hpp"

#include "native/bridge.hpp"

#include <climits>
#include <string>

namespace vorl::router::rules {

namespace {

// Whether RuleBasedRouter.<name> is still the class's own static method (nothing replaced it on the class).
bool own_step(py::handle name) {
    auto *cls = reinterpret_cast<PyTypeObject *>(router_class().ptr());
    return !vp::replaces_own_member(cls, cls, name.ptr());
}

// Whether every rule step is still the class's own, known by the class's version tag.
bool own_rule_steps() {
    static vp::ClassAnswers<> known;
    auto *cls = reinterpret_cast<PyTypeObject *>(router_class().ptr());
    return known.get(cls, nullptr, [] {
        for (py::handle name : {VP_STR("_match_rule"), VP_STR("_apply_split_rules"), VP_STR("_process_input"),
                                VP_STR("_match_keywords")}) {
            if (!own_step(name)) {
                return false;
            }
        }
        return true;
    });
}

// Every character that is neither a letter, a numeral nor whitespace (the underscore included).
const py::object &non_alphanumeric() { return VP_CACHED(VP_IMPORT("re", "compile")(R"([^\w\s]+|_)")); }

// A split-rule window bound as a C++ integer, huge values clamped so slicing keeps its meaning.
long long bound_of(py::handle value) {
    int overflow = 0;
    long long bound = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (bound == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return overflow ? (overflow > 0 ? LLONG_MAX / 2 : LLONG_MIN / 2) : bound;
}

// True when `value` is None or the integer 0: an unset window bound.
bool unset_bound(py::handle value) { return value.is_none() || bound_of(value) == 0; }

// The pieces of one element kept by a split rule's window; the last position is inclusive, and a
// negative one counts from the end (-1 is the last piece).
py::list window(py::list pieces, py::handle split_rule) {
    const long long count = static_cast<long long>(py::len(pieces));
    py::object beg = split_rule.attr(VP_STR("beg_index"));
    py::object end = split_rule.attr(VP_STR("end_index"));
    const long long start = unset_bound(beg) ? 0 : bound_of(beg);
    long long last = unset_bound(end) ? count - 1 : bound_of(end);
    if (last < 0) {
        last += count;
    }
    const long long stop = last < 0 ? 0 : last + 1;
    py::object range =
        py::reinterpret_steal<py::object>(PySlice_New(py::int_(start).ptr(), py::int_(stop).ptr(), nullptr));
    if (!range) {
        throw py::error_already_set();
    }
    return py::list(pieces[range]);
}

void strip_into(py::list &out, py::handle piece) {
    py::object stripped = vp::call_method(piece, VP_STR("strip"));
    if (py::len(stripped)) {
        out.append(stripped);
    }
}

}  // namespace

py::object apply_split_rules(py::object source, py::object split_rules) {
    py::list current;
    current.append(source);
    if (!vp::truthy(split_rules)) {
        return current;
    }
    const py::object &escape = VP_IMPORT("re", "escape");
    for (py::handle split_rule : split_rules) {
        py::object splitter = split_rule.attr(VP_STR("splitter"));
        if (!vp::truthy(splitter)) {
            continue;
        }
        py::list escaped;
        for (py::handle delimiter : splitter) {
            escaped.append(escape(delimiter));
        }
        py::object split = VP_IMPORT("re", "compile")(py::str("|").attr("join")(escaped)).attr("split");
        py::list next;
        for (py::handle element : current) {
            py::list pieces;
            for (py::handle piece : split(element)) {
                strip_into(pieces, piece);
            }
            for (py::handle kept : window(pieces, split_rule)) {
                next.append(kept);
            }
        }
        current = next;
    }
    return current;
}

py::object process_input(py::object source, py::object rule) {
    py::object element = source;
    if (vp::truthy(rule.attr(VP_STR("alphanumeric_only")))) {
        element = vp::call_method(non_alphanumeric(), VP_STR("sub"), VP_STR(""), element);
    }
    if (!vp::truthy(rule.attr(VP_STR("case_sensitive")))) {
        element = vp::call_method(element, VP_STR("lower"));
    }
    return element;
}

// A case-insensitive rule's keywords are lower-cased here, at each call, so the caller's records are
// never rewritten and their later changes count.
py::object match_keywords(py::object element, py::object rule) {
    const bool substring = vp::truthy(rule.attr(VP_STR("allow_substring")));
    const bool fold = !vp::truthy(rule.attr(VP_STR("case_sensitive")));
    for (py::handle given : rule.attr(VP_STR("keywords"))) {
        py::object keyword = fold ? vp::call_method(given, VP_STR("lower")) : py::reinterpret_borrow<py::object>(given);
        int hit = substring ? PySequence_Contains(element.ptr(), keyword.ptr())
                            : PyObject_RichCompareBool(keyword.ptr(), element.ptr(), Py_EQ);
        if (hit < 0) {
            throw py::error_already_set();
        }
        if (hit) {
            return py::bool_(true);
        }
    }
    return py::bool_(false);
}

namespace {

// RuleBasedRouter.<name>(...) of a rule step: its own body called directly unless it was replaced.
template <typename Body, typename... Arguments>
py::object rule_step(py::handle name, Body own, Arguments... arguments) {
    if (own_rule_steps() || own_step(name)) {
        return own(arguments...);
    }
    return router_class().attr(name)(arguments...);
}

}  // namespace

py::object match_rule(py::object source, py::object rule) {
    py::list parts;
    py::object split_rules = rule.attr(VP_STR("split_rule"));
    for (py::handle part : rule_step(VP_STR("_apply_split_rules"), apply_split_rules, source, split_rules)) {
        strip_into(parts, part);
    }
    for (py::handle part : parts) {
        py::object element =
            rule_step(VP_STR("_process_input"), process_input, py::reinterpret_borrow<py::object>(part), rule);
        if (vp::truthy(rule_step(VP_STR("_match_keywords"), match_keywords, element, rule))) {
            return py::bool_(true);
        }
    }
    return py::bool_(false);
}

py::object match_ruleset(py::object source, py::object ruleset) {
    py::object rules = ruleset.attr(VP_STR("rules"));
    if (!vp::truthy(rules)) {
        return py::bool_(false);
    }
    const bool match_all = vp::truthy(ruleset.attr(VP_STR("match_all")));
    for (py::handle rule : rules) {
        const bool matched =
            vp::truthy(rule_step(VP_STR("_match_rule"), match_rule, source, py::reinterpret_borrow<py::object>(rule)));
        if (matched != match_all) {
            return py::bool_(!match_all);
        }
    }
    return py::bool_(match_all);
}

}  // namespace vorl::router::rules
