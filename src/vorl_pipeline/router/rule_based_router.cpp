// RuleBasedRouter: chooses the first route whose keyword ruleset matches a text, without a model.
#include "vorl_pipeline/router/rule_based_router.parts.hpp"

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/selections.hpp"
#include "vorl_pipeline/router/valid_routes.hpp"

#include <string>

namespace {
namespace py = pybind11;
using namespace vorl::router::rules;  // the members its part defines
using vp::Coro;

// Chooses a route for a text by testing each route's keyword ruleset in dict order and answering
// the first one that matches and passes the filter, or else the default route. Module setup builds
// the record classes from the inside out, split rule, rule, ruleset, because each is used in the
// next one's annotations, and then the router. `init` checks the mapping and hands the rest to
// BaseRouter; `select_route` does the choosing and leaves the matching of each ruleset to
// `match_ruleset`.
py::object builtin_type(PyTypeObject *type) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(type));
}

const py::object &ruleset_class() { return VP_IMPORT(kModule, "RouterRuleset"); }

py::object field_default(py::object value) {
    py::dict kwargs;
    kwargs["default"] = value;
    return VP_IMPORT("pydantic", "Field")(**kwargs);
}

// The caller's mapping itself: routing reads the caller's records as they are at each call.
py::object preprocess_ruleset_map(py::object ruleset_map) { return ruleset_map; }

// Checks the values only; the route names are compared with the valid routes in `init`. An empty
// dict passes, and such a router answers the default route for every text.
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
    // A set made from a dict holds its keys. With rulesets for "a" and "x" and valid routes {"a"},
    // the difference is {"x"} and construction fails. A valid route without a ruleset is allowed.
    py::object invalid = py::set(ruleset_map).attr("difference")(valid_routes);
    if (py::len(invalid)) {
        vp::raise(vorl::errors::value_error(),
                  "Invalid routes found in ruleset_map: " + py::str(invalid).cast<std::string>() +
                      ". Use only routes that are defined in the router.");
    }
    // Looked up on `self`, so a subclass can replace the preparation step. It runs after the
    // checks, so what a replacement returns is not checked again here.
    self.attr(VP_STR("ruleset_map")) = self.attr(VP_STR("_preprocess_ruleset_map"))(ruleset_map);
    // Checks `default_route` and sets the remaining fields. `output_analytics` is not passed and
    // keeps the base's default of False.
    VP_IMPORT("vorl_pipeline.router.router", "BaseRouter").attr("__init__")(self, default_route, valid_routes);
}

Coro select_route(py::object self, py::object source, py::object route_filter) {
    // The base's source check also lets bytes, attachments and tuples through; this router can
    // only match text, so they stop here.
    if (!PyUnicode_Check(source.ptr())) {
        vp::raise(vorl::errors::value_error(),
                  "Non-string input is not currently supported. Please provide the `source` as a string instead.");
    }
    const bool filtered = vp::truthy(route_filter);
    // Decided once per call, before the loop. `match` stays an empty object when the class's own
    // matcher is used, and is not called in that case.
    const bool own_match = !vp::overrides(self, router_class(), VP_STR("_match_ruleset"));
    py::object match = own_match ? py::object() : py::object(self.attr(VP_STR("_match_ruleset")));
    // Dict order sets the priority: if the rulesets of "a" and "b" both match and "a" was inserted
    // first, "a" is answered.
    for (auto [route, ruleset] : py::dict(VP_FIELD(self, "ruleset_map"))) {
        py::object given = py::reinterpret_borrow<py::object>(ruleset);
        // A ruleset without rules does not match, even with `match_all`, so its route is not
        // chosen by this loop.
        if (!vp::truthy(own_match ? match_ruleset(source, given) : match(source, given))) {
            continue;
        }
        // The filter is tested only for a route that matched, and a refused one does not end the
        // search: with "a" and "b" both matching and the filter {"b", "c"}, "a" is passed over and
        // "b" is answered. Without a filter, or with an empty one, every route is allowed.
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

// Builds a new list at each call, so records that rely on the default do not share one list that a
// change to any of them would alter.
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
    // Given as a factory rather than a default value, so the function runs for each record that
    // omits `splitter`.
    splitter_field["default_factory"] =
        vp::make_function("default_splitter", "RouterSplitRule.default_splitter", kModule, "", default_splitter);
    // For four pieces, beg 1 and end 2 keep the second and third. Since end 0 counts as unset,
    // keeping only the first of four takes end -4, which becomes position 0.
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

    // Keywords are not cleaned the way elements are: with the defaults, the text "C++" becomes "C"
    // and the keyword "C++" no longer matches it. Such a keyword needs `alphanumeric_only` off.
    // Several split rules apply in turn, each cutting the pieces that the one before it kept.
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

    // Matching stops at the first rule that settles the result: with one rule matching and the
    // next failing, `match_all` gives False at the second, while any-match gives True at the
    // first.
    vp::ClassBuilder ruleset(module, "RouterRuleset", py::make_tuple(base_model));
    ruleset.doc("The rules of one route: all must match (`match_all`) or any one suffices.")
        .annotate("rules", list_type[rule_class])
        .annotate("match_all", bool_type)
        .attr("match_all", field_default(py::bool_(true)));
    // Must run before the router is built, whose annotation reads `RouterRuleset` back from the
    // module.
    ruleset.build();

    py::object base_router = VP_IMPORT("vorl_pipeline.router.router", "BaseRouter");
    vp::ClassBuilder router(module, "RuleBasedRouter", py::make_tuple(base_router));
    // A replaced `_match_ruleset` is found on the instance, so a subclass may override it. The
    // steps beneath it are looked up on RuleBasedRouter itself, so `match_ruleset` does not notice
    // one that is replaced only in a subclass.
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
    // Lets BaseRouter's routing await `select_route` directly instead of through the Python
    // attribute. It has to follow the build, as it needs the finished class, and it must name the
    // same function as the `_select_route` definition so that both ways give the same answer.
    vorl::router::native_selections().add(module.attr("RuleBasedRouter"), VP_STR("_select_route"), select_route);
}
