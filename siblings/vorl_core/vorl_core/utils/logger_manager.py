"""Logger factory of the vorl libraries.

Loggers are the standard library's, looked up by name; configuring handlers and
levels is left to the application.
"""

import logging


class LoggerManager:
    """Hands out standard loggers by name."""

    def get_logger(self, name: str) -> logging.Logger:
        """Return the standard logger called `name`."""
        if not isinstance(name, str):
            raise TypeError(f"Logger name must be a string, got {type(name).__name__}.")
        return logging.getLogger(name)
