"""A small retrieval-augmented pipeline."""

import importlib
import sys

try:
    importlib.import_module("vorl_pipeline.pipeline")
except ModuleNotFoundError:
    sys.exit("no example yet: the pipeline modules have not landed")
