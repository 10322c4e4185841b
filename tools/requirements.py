"""Prints the third-party requirements of a project and of the named extras, one a line.

    python tools/requirements.py test aurelio > requirements.txt
    python tools/requirements.py --project siblings/vorl_inference minilm

The project is the package's own (pyproject.toml beside tools/) unless --project names another folder.
The family libraries are left out: their stand-ins are installed from siblings/, and no package index
is asked for their names.
"""

import argparse
import re
import tomllib
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


def project_name(requirement: str) -> str:
    """The normalised project name a requirement line starts with."""
    return re.sub(r"[-_.]+", "-", re.match(r"\s*([A-Za-z0-9._-]+)", requirement)[1]).lower()


FAMILY = {project_name(path.parent.name) for path in REPO.glob("siblings/*/pyproject.toml")}


def third_party_requirements(project_dir: Path, extras: list[str]) -> list[str]:
    project = tomllib.loads((project_dir / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    declared = project.get("dependencies", []) + [line for extra in extras for line in project["optional-dependencies"][extra]]
    return [line for line in declared if project_name(line) not in FAMILY]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--project", type=Path, default=REPO, help="folder of the project's pyproject.toml")
    parser.add_argument("extras", nargs="*", help="optional-dependency groups to add")
    args = parser.parse_args()
    print("\n".join(third_party_requirements(args.project, args.extras)))


if __name__ == "__main__":
    main()
