# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from pydantic.main import BaseModel

class ExclusionSet(BaseModel):
    excluded_paths: set[str]
    @classmethod
    def from_list(cls, paths: list[str]) -> ExclusionSet: ...
    def is_excluded(self, path: str) -> bool: ...
    def get_child_exclusions(self, parent_path: str) -> ExclusionSet: ...
