# Generated from the built extension by tools/stubgen/generate.py; do not edit.

IMAGE_ROUTER_SYSTEM_PROMPT: str
IMAGE_ROUTER_USER_PROMPT: str
DEFAULT_MODEL_ID: str
