// How the diagram writers put a name into Mermaid flowchart text: as a node id, a node with its label, a
// subgraph or an edge label. A name that Mermaid reads as an id stands as it is; any other name is drawn
// under an id made from it, with the name itself as the node's quoted label.
#pragma once

#include <string>
#include <string_view>

namespace vorl::mermaid {

// Whether `name` stands as it is as a node or subgraph id: letters, digits and '_', with single '-' or '.'
// between them; not a keyword of the flowchart language (`end`, `graph`, `style`, `class`, `click`,
// `default`, `subgraph`, ...) before a '-', a '.' or its end; not ending in "direction" (the lexer takes a
// line holding "direction" and a direction code for a direction statement); and not of the form of the
// ids made for other names.
bool is_id(std::string_view name);

// The node id of `name`: the name itself when it is an id, else "node__" and the name with every byte but
// ASCII letters and digits written as '_' and two hex digits. Distinct names give distinct ids.
std::string node_id(std::string_view name);

// `text` as a double-quoted Mermaid string, its quotes and the characters Mermaid would read as entities,
// markup, directives or a direction statement written as entity codes (`#quot;`, `#lt;`, `#35;`, ...).
std::string quoted(std::string_view text);

// The node of `name` where a line names it: its id, followed by its quoted label when the id is not the name.
std::string node(std::string_view name);

// `source --> target`, both written as by `node`.
std::string edge(std::string_view source, std::string_view target);

// The text of an edge label: `text` as it is when it is words of letters, digits and '_' joined by single
// blanks, '-' or '.'; quoted otherwise.
std::string edge_label(std::string_view text);

// The opening line of the subgraph of the step named `name`, titled `title`: its id is the step's node id
// followed by "__subgraph", so that it never clashes with a node id; the title stands in brackets as it
// is when `name` is an id, quoted otherwise.
std::string subgraph_line(std::string_view name, std::string_view title);

}  // namespace vorl::mermaid
