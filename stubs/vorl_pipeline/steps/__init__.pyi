# Generated from the built extension by tools/stubgen/generate.py; do not edit.

__all__ = [
    'ComponentStep',
    'ConditionalStep',
    'GoToStep',
    'GuardStep',
    'InterruptStep',
    'LogStep',
    'MapReduceStep',
    'NoOpStep',
    'ParallelStep',
    'PauseStep',
    'StateOperatorStep',
    'SubgraphStep',
    'TerminatorStep',
    'TryCatchStep',
    'WhileDoStep',
    'EmptyStepErrorHandler',
    'FallbackStepErrorHandler',
    'KeepStepErrorHandler',
    'RaiseStepErrorHandler',
    'bundle',
    'copy',
    'goto',
    'guard',
    'if_else',
    'interrupt',
    'log',
    'map_reduce',
    'no_op',
    'parallel',
    'pause',
    'step',
    'subgraph',
    'switch',
    'terminate',
    'toggle',
    'transform',
    'try_catch',
    'while_do',
]

from vorl_pipeline.steps._func import bundle as bundle
from vorl_pipeline.steps._func import copy as copy
from vorl_pipeline.steps._func import goto as goto
from vorl_pipeline.steps._func import guard as guard
from vorl_pipeline.steps._func import if_else as if_else
from vorl_pipeline.steps._func import interrupt as interrupt
from vorl_pipeline.steps._func import log as log
from vorl_pipeline.steps._func import map_reduce as map_reduce
from vorl_pipeline.steps._func import no_op as no_op
from vorl_pipeline.steps._func import parallel as parallel
from vorl_pipeline.steps._func import pause as pause
from vorl_pipeline.steps._func import step as step
from vorl_pipeline.steps._func import subgraph as subgraph
from vorl_pipeline.steps._func import switch as switch
from vorl_pipeline.steps._func import terminate as terminate
from vorl_pipeline.steps._func import toggle as toggle
from vorl_pipeline.steps._func import transform as transform
from vorl_pipeline.steps._func import try_catch as try_catch
from vorl_pipeline.steps._func import while_do as while_do
from vorl_pipeline.steps.component_step import ComponentStep as ComponentStep
from vorl_pipeline.steps.conditional_step import ConditionalStep as ConditionalStep
from vorl_pipeline.steps.goto_step import GoToStep as GoToStep
from vorl_pipeline.steps.guard_step import GuardStep as GuardStep
from vorl_pipeline.steps.interrupt_step import InterruptStep as InterruptStep
from vorl_pipeline.steps.log_step import LogStep as LogStep
from vorl_pipeline.steps.map_reduce_step import MapReduceStep as MapReduceStep
from vorl_pipeline.steps.no_op_step import NoOpStep as NoOpStep
from vorl_pipeline.steps.parallel_step import ParallelStep as ParallelStep
from vorl_pipeline.steps.pause_step import PauseStep as PauseStep
from vorl_pipeline.steps.state_operator_step import StateOperatorStep as StateOperatorStep
from vorl_pipeline.steps.step_error_handler.empty_step_error_handler import EmptyStepErrorHandler as EmptyStepErrorHandler
from vorl_pipeline.steps.step_error_handler.fallback_step_error_handler import FallbackStepErrorHandler as FallbackStepErrorHandler
from vorl_pipeline.steps.step_error_handler.keep_step_error_handler import KeepStepErrorHandler as KeepStepErrorHandler
from vorl_pipeline.steps.step_error_handler.raise_step_error_handler import RaiseStepErrorHandler as RaiseStepErrorHandler
from vorl_pipeline.steps.subgraph_step import SubgraphStep as SubgraphStep
from vorl_pipeline.steps.terminator_step import TerminatorStep as TerminatorStep
from vorl_pipeline.steps.try_catch_step import TryCatchStep as TryCatchStep
from vorl_pipeline.steps.while_do_step import WhileDoStep as WhileDoStep
