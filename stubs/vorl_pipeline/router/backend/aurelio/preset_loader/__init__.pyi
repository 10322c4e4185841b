# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from aurelio_sdk.logger import CustomLogger

logger: CustomLogger
IMAGE_MULTIMODAL_ROUTES: dict
DEFAULT_IMAGE_ENCODER_MODEL: str
DEFAULT_ALLOWED_URL_SCHEMES: set
DEFAULT_ALLOWED_HOSTNAME_SUFFIXES: set
DEFAULT_DOWNLOAD_DEADLINE_SECONDS: float
AURELIO_PRESET_MAPPING: dict
