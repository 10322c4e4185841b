"""The places a step under test stands in: each a step list holding the step once."""

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import if_else, no_op, parallel, subgraph, try_catch
from vorl_pipeline.steps.pipeline_step import BasePipelineStep


class Fail(BasePipelineStep):
    """Fails each time it runs: a try-catch body that hands over to the fallback."""

    @property
    def output_state_keys(self):
        return set()

    async def execute(self, state, runtime, config=None):
        raise ValueError("failed")


def places(state_type, nested_outputs):
    """Step-list makers by place name; a nested pipeline of `state_type` hands back `nested_outputs`."""
    return {
        "alone": lambda step: [step],
        "branch": lambda step: [if_else(lambda data: True, step, no_op(), name="choose")],
        "branch list": lambda step: [if_else(lambda data: True, [no_op(), step], no_op(), name="choose")],
        "try body": lambda step: [try_catch(step, name="guarded")],
        "try fallback": lambda step: [try_catch(Fail("failing"), fallback=step, name="guarded")],
        "squashed branch": lambda step: [parallel([step], squash=True, name="fan")],
        "expanded branch": lambda step: [parallel([step], squash=False, name="fan")],
        "nested pipeline": lambda step: [
            subgraph(Pipeline([step], state_type=state_type),
                     output_state_map={key: key for key in nested_outputs}, name="nest")
        ],
    }


# Where a step under test stands in a run that is resumed, given the state type and the run's saver
def top(step, state, saver):
    return [step]


def if_branch(step, state, saver):
    return [if_else(lambda data: True, step, no_op(), name="choose")]


def try_body(step, state, saver):
    return [try_catch(step, name="guarded")]


def nested_pipeline(step, state, saver):
    """In a nested pipeline on the saver its parent lends it."""
    return [subgraph(Pipeline([step], state_type=state, name="inner"), name="nest")]


def nested_own_saver(step, state, saver):
    return [subgraph(Pipeline([step], state_type=state, name="inner", checkpointer=saver), name="nest")]
