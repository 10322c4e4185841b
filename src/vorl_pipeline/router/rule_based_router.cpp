// RuleBasedRouter: chooses the first route whose keyword ruleset matches a text, without a model.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/selections.hpp"
#include "vorl_pipeline/router/valid_routes.hpp"

#include <climits>
#include <string>

namespace {
namespace py = pybind11;
using vp::Coro;

const char *const kModule = "vorl_pipeline.router.rule_based_router";

py::object builtin_type(PyTypeObject *type) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(type));
}

const py::object &router_class() { return VP_IMPORT(kModule, "RuleBasedRouter"); }
const py::object &ruleset_class() { return VP_IMPORT(kModule, "RouterRuleset"); }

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
const py::object &non_alphanumeric() {
    return VP_CACHED(VP_IMPORT("re", "compile")(R"([^\w\s]+|_)"));
}

py::object field_default(py::object value) {
    py::dict kwargs;
    kwargs["default"] = value;
    return VP_IMPORT("pydantic", "Field")(**kwargs);
}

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
    py::object range = py::reinterpret_steal<py::object>(
        PySlice_New(py::int_(start).ptr(), py::int_(stop).ptr(), nullptr));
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

// RuleBasedRouter.<name>(...) of a rule step: its own body called directly unless it was replaced.
template <typename Body, typename... Arguments>
py::object rule_step(py::handle name, Body own, Arguments... arguments) {
    if (own_rule_steps() || own_step(name)) {
        return own(arguments...);
    }
    return router_class().attr(name)(arguments...);
}

py::object match_rule(py::object source, py::object rule) {
    py::list parts;
    py::object split_rules = rule.attr(VP_STR("split_rule"));
    for (py::handle part : rule_step(VP_STR("_apply_split_rules"), apply_split_rules, source, split_rules)) {
        strip_into(parts, part);
    }
    for (py::handle part : parts) {
        py::object element = rule_step(VP_STR("_process_input"), process_input,
                                       py::reinterpret_borrow<py::object>(part), rule);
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

// The caller's mapping itself: routing reads the caller's records as they are at each call.
py::object preprocess_ruleset_map(py::object ruleset_map) { return ruleset_map; }

void check_ruleset_map(py::handle ruleset_map) {
    const char *message =
        "ruleset_map must be a dict mapping route names to RouterRuleset records. Pass such a dict and retry.";
    const py::object &type_error = vorl::errors::type_error();
    if (!PyDict_Check(ruleset_map.ptr())) {
        vp::raise(type_error, message);
    }
    for (auto [route, ruleset] : py::reinterpret_borrow<py::dict>(ruleset_map)) {
        if (!vp::isinstance(ruleset, ruleset_class())) {
            vp::raise(type_error, message);
        }
    }
}

void init(py::object self, py::object ruleset_map, py::object default_route, py::object valid_routes) {
    check_ruleset_map(ruleset_map);
    vorl::router::check_valid_routes(valid_routes);
    py::object invalid = py::set(ruleset_map).attr("difference")(valid_routes);
    if (py::len(invalid)) {
        vp::raise(vorl::errors::value_error(),
                  "Invalid routes found in ruleset_map: " + py::str(invalid).cast<std::string>() +
                      ". Use only routes that are defined in the router.");
    }
    self.attr(VP_STR("ruleset_map")) = self.attr(VP_STR("_preprocess_ruleset_map"))(ruleset_map);
    VP_IMPORT("vorl_pipeline.router.router", "BaseRouter").attr("__init__")(self, default_route, valid_routes);
}

Coro select_route(py::object self, py::object source, py::object route_filter) {
    if (!PyUnicode_Check(source.ptr())) {
        vp::raise(vorl::errors::value_error(),
                  "Non-string input is not currently supported. Please provide the `source` as a string instead.");
    }
    const bool filtered = vp::truthy(route_filter);
    const bool own_match = !vp::overrides(self, router_class(), VP_STR("_match_ruleset"));
    py::object match = own_match ? py::object() : py::object(self.attr(VP_STR("_match_ruleset")));
    for (auto [route, ruleset] : py::dict(VP_FIELD(self, "ruleset_map"))) {
        py::object given = py::reinterpret_borrow<py::object>(ruleset);
        if (!vp::truthy(own_match ? match_ruleset(source, given) : match(source, given))) {
            continue;
        }
        int allowed = filtered ? PySequence_Contains(route_filter.ptr(), route.ptr()) : 1;
        if (allowed < 0) {
            throw py::error_already_set();
        }
        if (allowed) {
            co_return py::reinterpret_borrow<py::object>(route);
        }
    }
    co_return self.attr(VP_STR("default_route"));
}

py::object default_splitter() {
    py::list splitter;
    splitter.append(" ");
    return splitter;
}

}  // namespace

VP_MODULE("vorl_pipeline.router.rule_based_router", false) {
    module.doc() = "A router that chooses routes by keyword rules, without a model.";
    py::object base_model = VP_IMPORT("pydantic", "BaseModel");
    py::object str_type = builtin_type(&PyUnicode_Type);
    py::object int_type = builtin_type(&PyLong_Type);
    py::object bool_type = builtin_type(&PyBool_Type);
    py::object list_type = builtin_type(&PyList_Type);
    py::object optional_int = vp::type_union({int_type, py::none()});

    py::dict splitter_field;
    splitter_field["default_factory"] =
        vp::make_function("default_splitter", "RouterSplitRule.default_splitter", kModule, "", default_splitter);
    vp::ClassBuilder split_rule(module, "RouterSplitRule", py::make_tuple(base_model));
    split_rule
        .doc("How to cut an input into parts and which parts to keep.\n\n"
             "`splitter` holds literal delimiters (default: one blank). `beg_index` and `end_index` are the "
             "positions of the first and last part kept, both inclusive; negative positions count from the end, "
             "and None or 0 mean the first and the last part.")
        .annotate("splitter", list_type[str_type])
        .attr("splitter", VP_IMPORT("pydantic", "Field")(**splitter_field))
        .annotate("beg_index", optional_int)
        .attr("beg_index", field_default(py::none()))
        .annotate("end_index", optional_int)
        .attr("end_index", field_default(py::none()));
    py::object split_rule_class = split_rule.build();

    vp::ClassBuilder rule(module, "RouterRule", py::make_tuple(base_model));
    rule.doc("One keyword test against the elements of an input.\n\n"
             "A keyword matches an element it occurs in (`allow_substring`) or equals. Without `case_sensitive` "
             "elements and keywords are compared lower-cased; with `alphanumeric_only` every character that is "
             "neither a letter, a numeral nor whitespace is removed from the elements first. `split_rule` cuts "
             "the input into elements; without it the whole input is the one element.")
        .annotate("keywords", list_type[str_type])
        .annotate("allow_substring", bool_type)
        .attr("allow_substring", field_default(py::bool_(true)))
        .annotate("case_sensitive", bool_type)
        .attr("case_sensitive", field_default(py::bool_(true)))
        .annotate("alphanumeric_only", bool_type)
        .attr("alphanumeric_only", field_default(py::bool_(true)))
        .annotate("split_rule", vp::type_union({list_type[split_rule_class], py::none()}))
        .attr("split_rule", field_default(py::none()));
    py::object rule_class = rule.build();

    vp::ClassBuilder ruleset(module, "RouterRuleset", py::make_tuple(base_model));
    ruleset.doc("The rules of one route: all must match (`match_all`) or any one suffices.")
        .annotate("rules", list_type[rule_class])
        .annotate("match_all", bool_type)
        .attr("match_all", field_default(py::bool_(true)));
    ruleset.build();

    py::object base_router = VP_IMPORT("vorl_pipeline.router.router", "BaseRouter");
    vp::ClassBuilder router(module, "RuleBasedRouter", py::make_tuple(base_router));
    router
        .doc("Routes a text to the first route, in `ruleset_map` order, whose ruleset matches it and which the "
             "route filter allows; to the default route when there is none.")
        .annotate("ruleset_map",
                  vp::TypeNames{{"RouterRuleset", module.attr("RouterRuleset")}}("dict[str, RouterRuleset]"))
        .def("__init__", vorl::router::router_signature("self, ruleset_map, default_route, valid_routes"), init)
        .def_async("_select_route", "self, source, route_filter=None", select_route)
        .def_staticmethod("_preprocess_ruleset_map", "ruleset_map", preprocess_ruleset_map)
        .def_staticmethod("_match_ruleset", "source, ruleset", match_ruleset)
        .def_staticmethod("_match_rule", "source, rule", match_rule)
        .def_staticmethod("_apply_split_rules", "source, split_rules", apply_split_rules)
        .def_staticmethod("_process_input", "source, rule", process_input)
        .def_staticmethod("_match_keywords", "element, rule", match_keywords);
    router.build();
    vorl::router::native_selections().add(module.attr("RuleBasedRouter"), VP_STR("_select_route"), select_route);
}
