"""Small leaf steps for the pipeline-definition tests, and a check for modules not yet built."""

import importlib

from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.utils.has_inputs_mixin import HasInputsMixin


class Step(BasePipelineStep):
    """A leaf step that changes nothing and declares no keys."""

    async def execute(self, state, runtime, config=None):
        return None


class KeyedStep(BasePipelineStep, HasInputsMixin):
    """A leaf step that reads the keys of its input map and declares the keys it writes."""

    def __init__(self, name, reads=(), writes=()):
        BasePipelineStep.__init__(self, name)
        HasInputsMixin.__init__(self, input_map=list(reads))
        self.writes = set(writes)

    @property
    def output_state_keys(self):
        return set(self.writes)

    async def execute(self, state, runtime, config=None):
        return {key: self.name for key in self.writes}


class DrawingStep(Step):
    """A leaf step that draws a diagram of its own."""

    def __init__(self, name, diagram):
        super().__init__(name)
        self.diagram = diagram

    def get_mermaid_diagram(self):
        return self.diagram


def steps(*names):
    return [Step(name) for name in names]


class SourceStep(KeyedStep):
    """A keyed step that declares it reads nothing."""

    def __init__(self, name, writes=()):
        super().__init__(name, writes=writes)

    @property
    def input_state_keys(self):
        return set()


def is_built(module):
    """Whether `module` is part of the installation."""
    try:
        importlib.import_module(module)
    except ModuleNotFoundError as error:
        if error.name != module:
            raise
        return False
    return True
