# Generated from the built extension by tools/stubgen/generate.py; do not edit.

ATTRIBUTES: tuple
NAMES: dict
