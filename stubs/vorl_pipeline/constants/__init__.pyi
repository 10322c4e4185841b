# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from enum import StrEnum

class ConfigKeys:
    CALLBACKS: str
    CONFIGURABLE: str
    DEBUG_STATE: str
    MAX_CONCURRENCY: str
    METADATA: str
    RECURSION_LIMIT: str
    RUN_ID: str
    RUN_NAME: str
    TAGS: str
    THREAD_ID: str

class InternalKeys:
    STEP_OUTPUTS: str

class StreamMode(StrEnum):
    DEBUG = 'debug'
    UPDATES = 'updates'
    VALUES = 'values'
