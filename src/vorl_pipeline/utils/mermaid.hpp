// How the diagram writers put a name into Mermaid flowchart text: as a node id, a node with its label, a
// subgraph or an edge label. A name that Mermaid reads as an id stands as it is; any other name is drawn
// under an id made from it, with the name itself as the node's quoted label. Within one drawing no two
// distinct nodes share an id: a node whose id another one already holds gets one made from its namespace.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vorl::mermaid {

// Whether `name` stands as it is as a node or subgraph id: letters, digits and '_', with single '-' or '.'
// between them; not a keyword of the flowchart language (`end`, `graph`, `style`, `class`, `click`,
// `default`, `subgraph`, ...) before a '-', a '.' or its end; not ending in "direction" (the lexer takes a
// line holding "direction" and a direction code for a direction statement); and not of the form of the
// ids made for other names.
bool is_id(std::string_view name);

// One diagram being drawn on this thread, for the length of the object's life: the ids given to its nodes
// and subgraphs so far. Every writer that starts a diagram makes one; made while another is being drawn,
// it joins that one, unless it is `Fresh` (a pipeline's own diagram, which no outer drawing shares).
// Outside any drawing each node gets the id its name gives.
class Drawing {
public:
    enum Start { Join, Fresh };
    explicit Drawing(Start start = Join);
    ~Drawing();
    Drawing(const Drawing &) = delete;
    Drawing &operator=(const Drawing &) = delete;

    // Gives the node `name` of the namespace being drawn its id now, ahead of the nodes drawn later: the
    // pipeline's graph nodes keep the ids their names give.
    void claim(std::string_view name);

    struct State;

private:
    std::unique_ptr<State> own_;
    State *previous_ = nullptr;
};

// For the length of its life, the steps drawn are those that `step` (named `name`) runs apart from its
// pipeline's graph, inline in its own node or in a nested pipeline: their nodes are a namespace of their own.
class Apart {
public:
    Apart(const void *step, std::string_view name);
    ~Apart();
    Apart(const Apart &) = delete;
    Apart &operator=(const Apart &) = delete;

private:
    Drawing::State *drawing_;
    size_t outer_key_size_ = 0;
};

// The id of the node of the step named `name`: the name itself when it is an id, else "node__" and the name
// with every byte but ASCII letters and digits written as '_' and two hex digits; in a drawing where
// another node holds that id, one made from the namespace and the name.
std::string node_id(std::string_view name);

// The id of a node that `owner` draws for itself (its condition, merger, try or catch node, a go-to's
// target source; `owner` null for a node all the writers of one namespace share), shown as `name`.
std::string made_node_id(const void *owner, std::string_view name);

// `text` as a double-quoted Mermaid string, its quotes and the characters Mermaid would read as entities,
// markup, directives or a direction statement written as entity codes (`#quot;`, `#lt;`, `#35;`, ...).
std::string quoted(std::string_view text);

// A node where a line names it: `id`, followed by `name` as its quoted label when the id is not the name.
std::string labelled(const std::string &id, std::string_view name);

// The node of the step named `name`, as `labelled` writes it.
std::string node(std::string_view name);

// `source --> target`, both steps written as by `node`.
std::string edge(std::string_view source, std::string_view target);

// The text of an edge label: `text` as it is when it is words of letters, digits and '_' joined by single
// blanks, '-' or '.'; quoted otherwise.
std::string edge_label(std::string_view text);

// The opening line of the subgraph of the step `owner` named `name`, titled `title`: its id is the step's
// node id followed by "__subgraph", so that it never clashes with a node id; the title stands in brackets
// as it is when `name` is an id, quoted otherwise.
std::string subgraph_line(const void *owner, std::string_view name, std::string_view title);

}  // namespace vorl::mermaid
