// Assembling one Mermaid flowchart from a container's own diagram and the diagrams of its steps, and the
// way every diagram writer puts a name into it.
#include "vorl_pipeline/utils/mermaid.hpp"

#include "native/bridge.hpp"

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

std::string node_id(std::string_view name) {
    if (is_id(name)) {
        return std::string(name);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id(kMadeIdPrefix);
    for (char c : name) {
        if (is_alnum(c)) {
            id += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            id += '_';
            id += kHex[byte >> 4];
            id += kHex[byte & 0xF];
        }
    }
    return id;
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

std::string node(std::string_view name) {
    return is_id(name) ? std::string(name) : node_id(name) + "[" + quoted(name) + "]";
}

std::string edge(std::string_view source, std::string_view target) { return node(source) + " --> " + node(target); }

std::string edge_label(std::string_view text) {
    const bool as_it_is = is_joined_words(text, " -.") && text.find("direction ") == std::string_view::npos;
    return as_it_is ? std::string(text) : quoted(text);
}

std::string subgraph_line(std::string_view name, std::string_view title) {
    return "subgraph " + node_id(name) + std::string(kSubgraphSuffix) + " [" +
           (is_id(name) ? std::string(title) : quoted(title)) + "]";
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
