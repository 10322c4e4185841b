// Signatures written as Python parameter lists, and the bound arguments' lookups by name.
#include "native/function.hpp"

#include "native/support.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vp {

namespace {

// The result is a view into the caller's characters and lives only as long as they do; a text of
// spaces comes back empty. The casts matter because std::isspace is undefined for negative char
// values.
std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

// Cuts at commas outside quotes and brackets, so `a, b=(1, 2), c='x,y'` gives three parts: `a`,
// `b=(1, 2)` and `c='x,y'`. Brackets inside quotes do not change the depth. The parts are views
// into `spec`.
std::vector<std::string_view> split_top_level(std::string_view spec) {
    std::vector<std::string_view> parts;
    int depth = 0;
    char quote = 0;
    size_t start = 0;
    for (size_t i = 0; i < spec.size(); ++i) {
        char c = spec[i];
        if (quote) {
            quote = (c == quote) ? 0 : quote;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            parts.push_back(trim(spec.substr(start, i - start)));
            start = i + 1;
        }
    }
    // An empty tail is dropped, so an empty spec has no parameters and a trailing comma adds none.
    auto last = trim(spec.substr(start));
    if (!last.empty()) {
        parts.push_back(last);
    }
    return parts;
}

// A literal default, or a null object when the text is not one.
py::object parse_literal(std::string_view text) {
    if (text == "None")
        return py::none();
    if (text == "True")
        return py::bool_(true);
    if (text == "False")
        return py::bool_(false);
    if (text == "()")
        return py::tuple();
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
        return py::str(std::string(text.substr(1, text.size() - 2)));
    }
    // The view need not end in a NUL, which both C parsers below rely on, hence the copy.
    std::string owned(text);
    char *end = nullptr;
    PyObject *number = PyLong_FromString(owned.c_str(), &end, 10);
    if (number && end && *end == '\0') {
        return py::reinterpret_steal<py::object>(number);
    }
    // A failed integer parse leaves a ValueError set, which has to go before the float attempt:
    // `1.5` comes through here and ends as a float.
    Py_XDECREF(number);
    PyErr_Clear();
    char *fend = nullptr;
    double value = std::strtod(owned.c_str(), &fend);
    // On empty text strtod also stops at the terminator, so without the emptiness test `a=` would
    // get the default 0.0.
    if (!owned.empty() && fend && *fend == '\0') {
        return py::float_(value);
    }
    return py::object();
}

}  // namespace

// Reads the parts left to right, each marker affecting its neighbours. For `a, /, b, *, c=None`,
// `a` starts as positional-or-keyword and turns positional-only at the slash, `b` stays
// positional-or-keyword, and `c` is keyword-only with None as its default.
Signature::Signature(const char *spec) {
    bool keyword_only = false;
    for (std::string_view part : split_top_level(spec)) {
        if (part == "/") {
            for (auto &p : params) {
                p.kind = ParamKind::PositionalOnly;
            }
            continue;
        }
        if (part == "*") {
            keyword_only = true;
            continue;
        }
        Param param;
        // The double star has to be tested first, since `**kw` also starts with a single one.
        if (part.starts_with("**")) {
            param.kind = ParamKind::VarKeyword;
            part.remove_prefix(2);
        } else if (part.starts_with("*")) {
            param.kind = ParamKind::VarPositional;
            part.remove_prefix(1);
            // Names after `*args` can only be given by keyword, just as after a bare star.
            keyword_only = true;
        } else {
            param.kind = keyword_only ? ParamKind::KeywordOnly : ParamKind::PositionalOrKeyword;
        }
        auto eq = part.find('=');
        param.name = std::string(trim(part.substr(0, eq)));
        if (eq != std::string_view::npos) {
            auto text = trim(part.substr(eq + 1));
            param.default_value = parse_literal(text);
            // Tests for a null object, not for Python truth: None, False and 0 are real defaults.
            // Text that is no literal waits in `pending_` until def() supplies the value or
            // required() drops it.
            if (!param.default_value) {
                pending_.emplace_back(param.name, std::string(text));
            }
        }
        param.name_object = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(param.name.c_str()));
        params.push_back(std::move(param));
    }
}

Signature::Signature(const Signature &) = default;
Signature::Signature(Signature &&) noexcept = default;
Signature &Signature::operator=(const Signature &) = default;
Signature &Signature::operator=(Signature &&) noexcept = default;
Signature::~Signature() = default;

// The reference points into `params`, so adding parameters can invalidate it.
Param &Signature::find(const char *name) {
    for (auto &p : params) {
        if (p.name == name) {
            return p;
        }
    }
    throw std::invalid_argument(std::string("no parameter named '") + name + "'");
}

// An unknown name throws in find() before anything changes. Removing the pending entry is what
// lets FunctionSpec accept the signature.
Signature &Signature::def(const char *name, py::object value) {
    find(name).default_value = std::move(value);
    std::erase_if(pending_, [&](const auto &entry) { return entry.first == name; });
    return *this;
}

Signature &Signature::annotate(const char *name, py::object annotation) {
    find(name).annotation = std::move(annotation);
    return *this;
}

Signature &Signature::returns(py::object annotation) {
    return_annotation = std::move(annotation);
    return *this;
}

// A null default is what marks a parameter as required, so this undoes a default written in the
// spec, parsed or still pending.
Signature &Signature::required(const char *name) {
    find(name).default_value = py::object();
    std::erase_if(pending_, [&](const auto &entry) { return entry.first == name; });
    return *this;
}

// Pending defaults are refused here because overloads_of() does not look for them: such a
// parameter would show up as having no default.
Signature &Signature::overload(Signature variant) {
    if (!variant.pending_.empty()) {
        throw std::invalid_argument("overload: default '" + variant.pending_.front().second + "' of parameter '" +
                                    variant.pending_.front().first + "' needs a value");
    }
    overloads.push_back(std::move(variant));
    return *this;
}

// The position in the signature, which is also the index into `values_`.
size_t Args::index_of(std::string_view name) const {
    for (size_t i = 0; i < params_->size(); ++i) {
        if ((*params_)[i].name == name) {
            return i;
        }
    }
    throw std::invalid_argument("no parameter named '" + std::string(name) + "'");
}

// Builds a new dict keyed by the interned names. The star parameters are left out, and an excluded
// name that matches no parameter has no effect.
py::dict Args::keywords(std::initializer_list<std::string_view> excluded) const {
    py::dict result;
    for (size_t i = 0; i < params_->size(); ++i) {
        const Param &p = (*params_)[i];
        if (p.kind == ParamKind::VarPositional || p.kind == ParamKind::VarKeyword ||
            std::find(excluded.begin(), excluded.end(), p.name) != excluded.end()) {
            continue;
        }
        result[p.name_object] = values_[i];
    }
    return result;
}

}  // namespace vp
