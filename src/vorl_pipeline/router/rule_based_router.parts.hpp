// Private to the module vorl_pipeline.router.rule_based_router: what its parts (rule_based_router.<concern>.cpp)
// share. rule_based_router.cpp builds the rule classes and RuleBasedRouter and holds its construction and route
// selection; its part holds the matching of a source against rules (`matching`).
#pragma once

#include "native/bridge.hpp"

namespace vorl::router::rules {
namespace py = pybind11;

inline constexpr const char *kModule = "vorl_pipeline.router.rule_based_router";

inline const py::object &router_class() { return VP_IMPORT(kModule, "RuleBasedRouter"); }

// ---- rule_based_router.matching.cpp: RuleBasedRouter's static rule steps ------------------------------------

py::object apply_split_rules(py::object source, py::object split_rules);
py::object process_input(py::object source, py::object rule);
py::object match_keywords(py::object element, py::object rule);
py::object match_rule(py::object source, py::object rule);
py::object match_ruleset(py::object source, py::object ruleset);

}  // namespace vorl::router::rules
