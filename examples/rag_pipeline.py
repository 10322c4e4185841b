"""A small retrieval-augmented pipeline."""

import importlib.util
import sys

if importlib.util.find_spec("vorl_pipeline.pipeline") is None:
    sys.exit("no example yet: the pipeline modules have not landed")
