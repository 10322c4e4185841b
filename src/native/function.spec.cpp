// A native function's description, checked against its body when the function is made, and the inspect
// signature and annotations made from it on first request.
#include "native/function.parts.hpp"

#include "native/support.hpp"

#include <span>
#include <stdexcept>
#include <string>
#include <utility>

namespace vp {

// `sig` is taken by value, so its parts can be moved out; `pending_` is not among them and can
// still be read in the constructor's body. Any failed check throws, so a FunctionSpec that exists
// has passed them all.
FunctionSpec::FunctionSpec(const std::string &name_, const std::string &qualname_, Signature sig, detail::Body &&body_,
                           size_t capture_count_)
    : name(py::str(name_)), qualname(py::str(qualname_)), params(std::move(sig.params)),
      return_annotation(std::move(sig.return_annotation)), capture_count(capture_count_), body(std::move(body_)) {
    if (!sig.pending_.empty()) {
        throw std::invalid_argument(qualname_ + ": default '" + sig.pending_.front().second + "' of parameter '" +
                                    sig.pending_.front().first + "' needs a value");
    }
    // 64 parameters pass, 65 are refused.
    if (params.size() > 64) {
        throw std::invalid_argument(qualname_ + ": too many parameters");
    }
    for (size_t i = 0; i < params.size(); ++i) {
        switch (params[i].kind) {
        case ParamKind::PositionalOnly:
        case ParamKind::PositionalOrKeyword:
            ++positional;
            if (!params[i].default_value) {
                // Takes the running count rather than adding one, so defaults before a required
                // parameter are counted too: `a, b=1` gives 1, while `a, b=1, c` gives 3.
                required_positional = positional;
            }
            break;
        case ParamKind::VarPositional:
            var_positional = static_cast<int>(i);
            break;
        case ParamKind::VarKeyword:
            var_keyword = static_cast<int>(i);
            break;
        case ParamKind::KeywordOnly:
            break;
        }
    }
    // Has to come last and read the member `body`, since the argument `body_` was moved from in
    // the initializer list.
    check_body(qualname_, body.shape(), capture_count);
}

// The slots are the captures first, then the parameters in signature order. With one capture and
// the signature `a, *rest`, the slots Object, Object, Tuple pass: the first is the capture, the
// second takes `a` and the third takes `rest`.
void FunctionSpec::check_body(const std::string &where, const detail::BodyShape &shape, size_t capture_count) const {
    using detail::SlotType;
    const std::span<const SlotType> slots(shape.parameters, shape.count);
    // Guards both the loop over the captures and the unsigned subtraction below, which would wrap
    // with one slot and two captures.
    if (slots.size() < capture_count) {
        throw std::invalid_argument(where + ": the body takes fewer parameters than its " +
                                    std::to_string(capture_count) + " captures");
    }
    for (size_t i = 0; i < capture_count; ++i) {
        if (slots[i] != SlotType::Object) {
            throw std::invalid_argument(where + ": capture " + std::to_string(i) + " must be an object parameter");
        }
    }
    const size_t rest = slots.size() - capture_count;
    // A single Binding slot after the captures stands for the whole argument list, so the
    // parameter count and kinds are not compared. Beside other slots a Binding fits no parameter
    // and is refused in the loop below.
    if (rest == 1 && slots[capture_count] == SlotType::Binding) {
        return;
    }
    if (rest != params.size()) {
        throw std::invalid_argument(where + ": the body takes " + std::to_string(rest) +
                                    " arguments but the signature has " + std::to_string(params.size()) +
                                    " parameters");
    }
    for (size_t i = 0; i < rest; ++i) {
        SlotType slot = slots[capture_count + i];
        // Object fits a parameter of every kind; Tuple fits only `*args` and Dict only `**kwargs`.
        bool fits = slot == SlotType::Object ||
                    (slot == SlotType::Tuple && params[i].kind == ParamKind::VarPositional) ||
                    (slot == SlotType::Dict && params[i].kind == ParamKind::VarKeyword);
        if (!fits) {
            throw std::invalid_argument(where + ": the body's type for parameter '" + params[i].name +
                                        "' does not fit its kind");
        }
    }
}

namespace functions {

namespace {

// Parameters are passed on in their stored order. inspect.Signature checks that order itself, and
// an error it raises leaves here as a C++ exception.
py::object signature_object(const std::vector<Param> &params, const py::object &return_annotation) {
    py::handle parameter = VP_IMPORT("inspect", "Parameter");
    py::handle signature = VP_IMPORT("inspect", "Signature");
    py::handle empty = VP_CACHED(Module::import("inspect").attr("Parameter").attr("empty"));
    // Indexed by the numeric value of ParamKind, so the order of these names must follow that
    // enum.
    static const char *kind_names[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY",
                                       "VAR_KEYWORD"};
    py::list items;
    for (const auto &p : params) {
        py::object kind = parameter.attr(kind_names[static_cast<int>(p.kind)]);
        // `empty` is how inspect marks an absent default or annotation. None would not do, as it
        // is a valid value for both.
        py::handle default_value = p.default_value ? py::handle(p.default_value) : empty;
        py::handle annotation = p.annotation ? py::handle(p.annotation) : empty;
        items.append(parameter(p.name_object, kind, py::arg("default") = default_value,
                               py::arg("annotation") = annotation));
    }
    return return_annotation ? signature(items, py::arg("return_annotation") = return_annotation) : signature(items);
}

}  // namespace

// release() hands the reference to the caller, who must drop it. Without it the temporary would
// free the object on return.
PyObject *signature_of(FunctionSpec &spec) {
    return signature_object(spec.params, spec.return_annotation).release().ptr();
}

py::tuple overloads_of(const std::vector<Signature> &overloads) {
    py::tuple result(overloads.size());
    for (size_t i = 0; i < overloads.size(); ++i) {
        // PyTuple_SET_ITEM steals the reference and checks no bounds, so each signature is
        // released into its slot and the tuple is made at full size beforehand.
        PyTuple_SET_ITEM(result.ptr(), i,
                         signature_object(overloads[i].params, overloads[i].return_annotation).release().ptr());
    }
    return result;
}

// Only annotated parameters get a key, so a function without annotations gives an empty dict. The
// return annotation goes in last, under Python's usual key `return`.
PyObject *annotations_of(FunctionSpec &spec) {
    py::dict annotations;
    for (auto &p : spec.params) {
        if (p.annotation) {
            annotations[p.name_object] = p.annotation;
        }
    }
    if (spec.return_annotation) {
        annotations["return"] = spec.return_annotation;
    }
    return annotations.release().ptr();
}

}  // namespace functions

}  // namespace vp
