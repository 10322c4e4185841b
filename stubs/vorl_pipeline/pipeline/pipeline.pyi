# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from collections.abc import Sequence
from typing import Any, TypeVar
from vorl_pipeline.steps.pipeline_step import BasePipelineStep

INDENTATION: str
DEFAULT_TOOL_NAME: str
_Steps = TypeVar('_Steps', bound=BasePipelineStep)

class Pipeline:
    name: str | None
    recursion_limit: int
    catch: tuple[type[Exception], ...]
    def __init__(
        self,
        steps: Sequence[BasePipelineStep] | None = None,
        state_type: Any = ...,
        input_type: Any = None,
        output_type: Any = None,
        context_schema: Any = None,
        recursion_limit: int = 30,
        name: Any = None,
        cache: Any = None,
        checkpointer: Any = None,
        interrupt_before: Any = None,
        interrupt_after: Any = None,
        infer_schema: Any = None,
        fallback: BasePipelineStep | list[_Steps] | None = None,
        catch: Any = ...,
    ) -> None: ...
    @property
    def state_type(self) -> Any: ...
    @state_type.setter
    def state_type(self, value: Any) -> None: ...
    @property
    def graph(self) -> Any: ...
    @property
    def exclusions(self) -> Any: ...
    @property
    def composer(self) -> Any: ...
    @property
    def steps(self) -> Any: ...
    @steps.setter
    def steps(self, value: Any) -> None: ...
    @property
    def checkpointer(self) -> Any: ...
    @checkpointer.setter
    def checkpointer(self, value: Any) -> None: ...
    @property
    def interrupt_before(self) -> Any: ...
    @interrupt_before.setter
    def interrupt_before(self, value: Any) -> None: ...
    @property
    def interrupt_after(self) -> Any: ...
    @interrupt_after.setter
    def interrupt_after(self, value: Any) -> None: ...
    @property
    def fallback(self) -> Any: ...
    @fallback.setter
    def fallback(self, value: Any) -> None: ...
    def build_graph(self) -> Any: ...
    def add_step(self, step: Any) -> Any: ...
    def clear(self) -> Any: ...
    def as_tool(
        self,
        description: Any = None,
        input_schema: Any = None,
        output_schema: Any = None,
        input_transform: Any = None,
        output_transform: Any = None,
    ) -> Any: ...
    def get_mermaid_diagram(self) -> Any: ...
    def __or__(self, other: Any) -> Any: ...
    def __lshift__(self, other: Any) -> Any: ...
    def __rshift__(self, other: Any) -> Any: ...
    def enable_debug_tracing(self) -> Any: ...
    def disable_debug_tracing(self) -> Any: ...
    async def get_state(self, thread_id: Any) -> Any: ...
    async def update_state(
        self,
        thread_id: Any,
        values: Any,
        as_node: Any = None,
        task_id: Any = None,
    ) -> Any: ...
    async def resume(
        self,
        thread_id: Any,
        value: Any,
        config: Any = None,
        context: Any = None,
        interrupt_before: Any = None,
        interrupt_after: Any = None,
    ) -> Any: ...
    def get_state_history(
        self,
        thread_id: Any,
        limit: Any = None,
        history_filter: Any = None,
        before: Any = None,
    ) -> Any: ...
    def fork_from(
        self,
        thread_id: Any,
        checkpoint_id: Any,
        values: Any,
        checkpoint_ns: Any = '',
        as_node: Any = None,
    ) -> Any: ...
    async def afork_from(
        self,
        thread_id: Any,
        checkpoint_id: Any,
        values: Any,
        checkpoint_ns: Any = '',
        as_node: Any = None,
    ) -> Any: ...
    async def invoke(
        self,
        initial_state: Any = None,
        config: Any = None,
        thread_id: Any = None,
        context: Any = None,
        interrupt_before: Any = None,
        interrupt_after: Any = None,
        include_outputs_from: Any = None,
        trace_attributes: Any = None,
        trace_config: Any = None,
    ) -> Any: ...
