# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from abc import ABC, abstractmethod
from logging import Logger
from typing import Any

class BaseStepErrorHandler(ABC):
    log_level: int
    logger: Logger
    def __init__(self, log_level: Any = 40) -> None: ...
    def handle(self, error: Any, state: Any, runtime: Any, context: Any) -> Any: ...
    @abstractmethod
    def _handle(self, error: Any, state: Any, runtime: Any, context: Any) -> Any: ...
