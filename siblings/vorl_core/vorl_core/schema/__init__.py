"""Records and base classes of the core library: components, chunks and tools."""

from vorl_core.schema.chunk import Chunk
from vorl_core.schema.component import ArgUsages, Component, MethodSignature, ParameterInfo, ParameterKind, RunProfile
from vorl_core.schema.tool import Tool

__all__ = ["ArgUsages", "Chunk", "Component", "MethodSignature", "ParameterInfo", "ParameterKind", "RunProfile", "Tool"]
