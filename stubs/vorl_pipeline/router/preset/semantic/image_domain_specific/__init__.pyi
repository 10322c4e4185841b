# Generated from the built extension by tools/stubgen/generate.py; do not edit.

IMAGE_DOMAIN_SPECIFIC_ROUTES: dict[str, list[str]]
