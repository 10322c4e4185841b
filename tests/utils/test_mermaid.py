"""Assembling Mermaid text from a container's diagram and its steps' diagrams."""

import pytest

from vorl_pipeline.utils.mermaid import MERMAID_HEADER, combine_mermaid_diagrams, extract_step_diagrams


class Drawn:
    def __init__(self, diagram):
        self.diagram = diagram

    def get_mermaid_diagram(self):
        return self.diagram


@pytest.mark.parametrize(
    ("diagrams", "lines"),
    [
        ([], []),
        (["", None], []),
        (["graph TD;\n  X\n  Y"], ["  X", "  Y"]),
        (["graph TD;\nX\nY\n"], ["X", "Y", ""]),
        (["graph TD;"], []),
        (["a --> b\n"], ["a --> b\n"]),
        ([" graph TD;\nX"], [" graph TD;\nX"]),
        (["graph TD; extra\nX"], ["X"]),
        (["graph TD;\nA", "", "frag", "graph TD;\nB"], ["A", "frag", "B"]),
    ],
)
def test_extract_step_diagrams(diagrams, lines):
    assert MERMAID_HEADER == "graph TD;"
    assert extract_step_diagrams([Drawn(d) for d in diagrams]) == lines


def test_extract_propagates_step_errors():
    with pytest.raises(AttributeError):
        extract_step_diagrams([object()])


def test_combine_mermaid_diagrams():
    base = "graph TD;\nA"
    assert combine_mermaid_diagrams(base, "") is base
    assert combine_mermaid_diagrams(base, "X\nY") == "graph TD;\nA\nX\nY"
    assert combine_mermaid_diagrams("graph TD;\n", "X") == "graph TD;\n\nX"
