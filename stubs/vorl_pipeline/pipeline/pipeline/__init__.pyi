# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from collections.abc import AsyncIterator, Callable, Iterable, Mapping, Sequence
from langgraph.checkpoint.base import BaseCheckpointSaver
from langgraph.types import Command, StateSnapshot
from typing import Any, TypeVar
from vorl_core.schema.tool import Tool
from vorl_datastore.data_store.base import BaseDataStore
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.types import CacheConfig

INDENTATION: str
_Steps = TypeVar('_Steps', bound=BasePipelineStep)
DEFAULT_TOOL_NAME: str

class Pipeline:
    name: str | None
    recursion_limit: int
    catch: tuple[type[Exception], ...]
    def __init__(
        self,
        steps: Sequence[BasePipelineStep] | None = None,
        state_type: type[Any] | None = ...,
        input_type: type[Any] | None = None,
        output_type: type[Any] | None = None,
        context_schema: type[Any] | None = None,
        recursion_limit: int = 30,
        name: str | None = None,
        cache: CacheConfig | None = None,
        checkpointer: BaseCheckpointSaver | BaseDataStore | None = None,
        interrupt_before: Sequence[str] | None = None,
        interrupt_after: Sequence[str] | None = None,
        infer_schema: bool | None = None,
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
    def steps(self) -> list[BasePipelineStep]: ...
    @steps.setter
    def steps(self, value: Sequence[BasePipelineStep] | None) -> None: ...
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
    def get_mermaid_diagram(self) -> str: ...
    def __or__(self, other: Any) -> Any: ...
    def __lshift__(self, other: Any) -> Any: ...
    def __rshift__(self, other: Any) -> Any: ...
    def enable_debug_tracing(self) -> Any: ...
    def disable_debug_tracing(self) -> Any: ...
    @property
    def checkpointer(self) -> BaseCheckpointSaver | None: ...
    @checkpointer.setter
    def checkpointer(self, value: BaseCheckpointSaver | BaseDataStore | None) -> None: ...
    async def get_state(self, thread_id: str) -> StateSnapshot: ...
    async def update_state(
        self,
        thread_id: str,
        values: Mapping[str, Any] | None,
        as_node: str | None = None,
        task_id: str | None = None,
    ) -> dict[str, Any]: ...
    async def resume(
        self,
        thread_id: str,
        value: Any,
        config: Mapping[str, Any] | None = None,
        context: Any = None,
        interrupt_before: Sequence[str] | None = None,
        interrupt_after: Sequence[str] | None = None,
    ) -> dict[str, Any]: ...
    def get_state_history(
        self,
        thread_id: str,
        limit: int | None = None,
        history_filter: Mapping[str, Any] | None = None,
        before: Mapping[str, Any] | None = None,
    ) -> AsyncIterator[StateSnapshot]: ...
    def fork_from(
        self,
        thread_id: str,
        checkpoint_id: str,
        values: Mapping[str, Any] | None,
        checkpoint_ns: str = '',
        as_node: str | None = None,
    ) -> dict[str, Any]: ...
    async def afork_from(
        self,
        thread_id: str,
        checkpoint_id: str,
        values: Mapping[str, Any] | None,
        checkpoint_ns: str = '',
        as_node: str | None = None,
    ) -> dict[str, Any]: ...
    def as_tool(
        self,
        description: str | None = None,
        input_schema: type[Any] | None = None,
        output_schema: type[Any] | None = None,
        input_transform: Callable[..., Any] | None = None,
        output_transform: Callable[..., Any] | None = None,
    ) -> Tool: ...
    async def invoke(
        self,
        initial_state: Mapping[str, Any] | Command | None = None,
        config: Mapping[str, Any] | None = None,
        thread_id: str | None = None,
        context: Any = None,
        interrupt_before: Sequence[str] | None = None,
        interrupt_after: Sequence[str] | None = None,
        include_outputs_from: Iterable[str] | None = None,
        trace_attributes: Mapping[str, Any] | None = None,
        trace_config: Any = None,
    ) -> dict[str, Any]: ...
