# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from aurelio_sdk.logger import CustomLogger
from pathlib import PosixPath
from typing import Any

PACKAGE_ROOT: str
UTTERANCES_FILE_PATH: str
ROUTES_PATH: PosixPath
DEFAULT_ROUTES: dict
DEFAULT_BATCH_SIZE: int
logger: CustomLogger
DEFAULT_ALLOWED_URL_SCHEMES: set
DEFAULT_ALLOWED_HOSTNAME_SUFFIXES: set
DEFAULT_DOWNLOAD_DEADLINE_SECONDS: float

def get_router_image_multimodal(
    encoder: Any,
    data_store: Any = None,
    batch_size: Any = 10,
    allowed_url_schemes: Any = ...,
    allowed_hostname_suffixes: Any = ...,
    **kwargs: Any,
) -> Any: ...
