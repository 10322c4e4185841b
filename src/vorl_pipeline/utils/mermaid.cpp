// Assembling one Mermaid flowchart from a container's own diagram and the diagrams of its steps, and the
// way every diagram writer puts a name into it.
#include "vorl_pipeline/utils/mermaid.hpp"

#include "native/bridge.hpp"

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vorl::mermaid {
namespace {

constexpr std::string_view kMadeIdPrefix = "node__";
constexpr std::string_view kSubgraphSuffix = "__subgraph";
constexpr std::string_view kDirection = "direction";

// Words the flowchart lexer takes for keywords when a non-word character or the end follows them.
constexpr std::string_view kKeywords[] = {
    "end",   "graph", "flowchart", "swimlane-beta", "subgraph", "style", "linkStyle", "interpolate", "classDef",
    "class", "click", "call",      "href",          "default",  "_self", "_blank",    "_parent",     "_top"};

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_alnum(char c) { return c != '_' && is_word_char(c); }

bool starts_with_keyword(std::string_view name) {
    for (std::string_view keyword : kKeywords) {
        if (name.starts_with(keyword) && (name.size() == keyword.size() || !is_word_char(name[keyword.size()]))) {
            return true;
        }
    }
    return false;
}

// Words of word characters joined by single separators from `separators`.
bool is_joined_words(std::string_view text, std::string_view separators) {
    bool after_word = false;
    for (char c : text) {
        if (is_word_char(c)) {
            after_word = true;
        } else if (after_word && separators.find(c) != std::string_view::npos) {
            after_word = false;
        } else {
            return false;
        }
    }
    return after_word;
}

void append_code(std::string &out, unsigned char c) {
    out += '#';
    out += std::to_string(c);
    out += ';';
}

}  // namespace

bool is_id(std::string_view name) {
    return is_joined_words(name, "-.") && !starts_with_keyword(name) && !name.ends_with(kDirection) &&
           !name.starts_with(kMadeIdPrefix) && !name.ends_with(kSubgraphSuffix);
}

struct Drawing::State {
    std::unordered_map<std::string, std::string> ids;  // by node identity: namespace, kind, owner, name
    std::unordered_set<std::string> taken;
    std::string scope_key;                 // the namespaces entered, each step told apart by its object
    std::vector<std::string> scope_names;  // their steps' names, for the ids made from them
};

namespace {

thread_local Drawing::State *t_drawing = nullptr;

// The name with every byte but ASCII letters and digits written as '_' and two hex digits: never holds "__".
void append_escaped(std::string &out, std::string_view name) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char c : name) {
        if (is_alnum(c)) {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '_';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
}

std::string own_id(std::string_view name) {
    if (is_id(name)) {
        return std::string(name);
    }
    std::string id(kMadeIdPrefix);
    append_escaped(id, name);
    return id;
}

// The id `preferred` for the node `identity`, unless another node holds it: then "node__", the namespace's
// step names and `name`, escaped and joined by "__" (and a count, should even that be held).
std::string id_for(const std::string &identity, std::string preferred, std::string_view name,
                   std::string_view suffix = {}) {
    Drawing::State *drawing = t_drawing;
    if (!drawing) {
        return preferred;
    }
    if (auto found = drawing->ids.find(identity); found != drawing->ids.end()) {
        return found->second;
    }
    std::string id = std::move(preferred);
    if (drawing->taken.count(id)) {
        std::string spaced(kMadeIdPrefix);
        for (const std::string &scope : drawing->scope_names) {
            append_escaped(spaced, scope);
            spaced += "__";
        }
        append_escaped(spaced, name);
        spaced += suffix;
        id = spaced;
        for (int count = 2; drawing->taken.count(id); ++count) {
            id = spaced + "__" + std::to_string(count);
        }
    }
    drawing->taken.insert(id);
    drawing->ids.emplace(identity, id);
    return id;
}

// What tells a node apart within the drawing: the namespace it stands in, its kind, the step that draws it
// for itself (none for a step's node) and its name.
std::string identity(char kind, const void *owner, std::string_view name) {
    std::string key = t_drawing ? t_drawing->scope_key : std::string();
    key += kind;
    key += std::to_string(reinterpret_cast<std::uintptr_t>(owner));
    key += ':';
    key += name;
    return key;
}

}  // namespace

Drawing::Drawing(Start start) {
    if (start == Fresh || !t_drawing) {
        own_ = std::make_unique<State>();
        previous_ = t_drawing;
        t_drawing = own_.get();
    }
}

Drawing::~Drawing() {
    if (own_) {
        t_drawing = previous_;
    }
}

void Drawing::claim(std::string_view name) { node_id(name); }

Apart::Apart(const void *step, std::string_view name) : drawing_(t_drawing) {
    if (drawing_) {
        outer_key_size_ = drawing_->scope_key.size();
        drawing_->scope_key += std::to_string(reinterpret_cast<std::uintptr_t>(step)) + ':' +
                               std::to_string(name.size()) + ':' + std::string(name) + ';';
        drawing_->scope_names.emplace_back(name);
    }
}

Apart::~Apart() {
    if (drawing_) {
        drawing_->scope_key.resize(outer_key_size_);
        drawing_->scope_names.pop_back();
    }
}

std::string node_id(std::string_view name) { return id_for(identity('S', nullptr, name), own_id(name), name); }

std::string made_node_id(const void *owner, std::string_view name) {
    return id_for(identity('M', owner, name), own_id(name), name);
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "#quot;"; break;
        case '<': out += "#lt;"; break;
        case '>': out += "#gt;"; break;
        case '&': out += "#amp;"; break;
        case '#': case '%': case '`': append_code(out, c); break;
        default:
            // A blank after "direction" would let the lexer read the line as a direction statement.
            if (c < 0x20 || c == 0x7F || (c == ' ' && text.substr(0, i).ends_with(kDirection))) {
                append_code(out, c);
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string labelled(const std::string &id, std::string_view name) {
    return id == name ? id : id + "[" + quoted(name) + "]";
}

std::string node(std::string_view name) { return labelled(node_id(name), name); }

std::string edge(std::string_view source, std::string_view target) { return node(source) + " --> " + node(target); }

std::string edge_label(std::string_view text) {
    const bool as_it_is = is_joined_words(text, " -.") && text.find("direction ") == std::string_view::npos;
    return as_it_is ? std::string(text) : quoted(text);
}

std::string subgraph_line(const void *owner, std::string_view name, std::string_view title) {
    const std::string id =
        id_for(identity('G', owner, name), own_id(name) + std::string(kSubgraphSuffix), name, kSubgraphSuffix);
    return "subgraph " + id + " [" + (is_id(name) ? std::string(title) : quoted(title)) + "]";
}

}  // namespace vorl::mermaid

namespace {
namespace py = pybind11;

#define MERMAID_HEADER_TEXT "graph TD;"

py::object extract_step_diagrams(py::handle steps) {
    py::list lines;
    py::handle header = VP_STR(MERMAID_HEADER_TEXT);
    for (py::handle step : steps) {
        py::object diagram = step.attr(VP_STR("get_mermaid_diagram"))();
        if (!vp::truthy(diagram)) {
            continue;
        }
        if (!vp::truthy(diagram.attr(VP_STR("startswith"))(header))) {
            lines.append(diagram);
            continue;
        }
        py::list pieces = diagram.attr(VP_STR("split"))(VP_STR("\n"));
        for (size_t i = 1; i < pieces.size(); ++i) {
            lines.append(pieces[i]);
        }
    }
    return lines;
}

py::object combine_mermaid_diagrams(const py::object &base_diagram, py::handle step_diagrams) {
    if (!vp::truthy(step_diagrams)) {
        return base_diagram;
    }
    return py::str(base_diagram) + VP_STR("\n") + py::str(step_diagrams);
}

}  // namespace

VP_MODULE("vorl_pipeline.utils.mermaid", false) {
    module.doc() = "Mermaid diagram helpers.";
    module.attr("MERMAID_HEADER") = py::str(MERMAID_HEADER_TEXT);
    vp::def(module, "extract_step_diagrams", "steps", extract_step_diagrams,
            {.doc = "The diagram lines of the steps: a complete diagram gives its lines after the header, a "
                    "fragment is kept whole, an empty diagram gives nothing."});
    vp::def(module, "combine_mermaid_diagrams", "base_diagram, step_diagrams", combine_mermaid_diagrams,
            {.doc = "`base_diagram`, followed by a line feed and `step_diagrams` when there are any."});
}
