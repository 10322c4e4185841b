# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from typing import Any

class Composer:
    def __init__(self, pipeline: Any = None) -> None: ...
    def done(self) -> Any: ...
    def step(
        self,
        component: Any,
        input_map: Any,
        output_state: Any = None,
        retry_config: Any = None,
        error_handler: Any = None,
        name: Any = None,
        cache: Any = None,
    ) -> Any: ...
    def map_reduce(
        self,
        input_map: Any,
        output_state: Any,
        map_func: Any,
        reduce_func: Any = ...,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
        name: Any = None,
        max_concurrency: Any = None,
    ) -> Any: ...
    def subgraph(
        self,
        subgraph: Any,
        input_map: Any = None,
        output_state_map: Any = None,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
        name: Any = None,
    ) -> Any: ...
    def log(
        self,
        message: Any,
        is_template: Any = True,
        emit_kwargs: Any = None,
        retry_config: Any = None,
        name: Any = None,
        cache: Any = None,
    ) -> Any: ...
    def no_op(self, name: Any = None) -> Any: ...
    def interrupt(
        self,
        message: Any = 'Pipeline interrupted.',
        resume_value_map: Any = None,
        name: Any = None,
    ) -> Any: ...
    def pause(self, name: Any = None) -> Any: ...
    def goto(
        self,
        name: Any,
        target: Any,
        input_map: Any = None,
        output_state: Any = None,
        allow_end: Any = True,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
    ) -> Any: ...
    def bundle(
        self,
        input_states: Any,
        output_state: Any,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
        name: Any = None,
    ) -> Any: ...
    def copy(
        self,
        input_state: Any,
        output_state: Any,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
        name: Any = None,
    ) -> Any: ...
    def try_catch(
        self,
        body: Any,
        fallback: Any = None,
        catch: Any = ...,
        caught_exception_state: Any = None,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
        name: Any = None,
    ) -> Any: ...
    def while_do(
        self,
        body: Any,
        condition: Any,
        input_map: Any = None,
        output_state: Any = None,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
        name: Any = None,
    ) -> Any: ...
    def terminate(
        self,
        name: Any = None,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
    ) -> Any: ...
    def if_else(
        self,
        condition: Any,
        if_branch: Any,
        else_branch: Any,
        input_map: Any = None,
        output_state: Any = None,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
        name: Any = None,
    ) -> Any: ...
    def transform(
        self,
        operation: Any,
        input_map: Any = None,
        *,
        output_state: Any,
        retry_config: Any = None,
        error_handler: Any = None,
        name: Any = None,
        cache: Any = None,
        input_states: Any = None,
    ) -> Any: ...
    def when(
        self,
        condition: Any,
        input_map: Any = None,
        output_state: Any = None,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
        name: Any = None,
    ) -> Any: ...
    def switch(
        self,
        condition: Any,
        *,
        branches: Any = None,
        input_map: Any = None,
        output_state: Any = None,
        default: Any = None,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
        name: Any = None,
    ) -> Any: ...
    def guard(
        self,
        condition: Any,
        *,
        success_branch: Any = None,
        failure_branch: Any = None,
        input_map: Any = None,
        output_state: Any = None,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
        name: Any = None,
    ) -> Any: ...
    def toggle(
        self,
        condition: Any,
        *,
        if_branch: Any = None,
        input_map: Any = None,
        output_state: Any = None,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
        name: Any = None,
    ) -> Any: ...
    def parallel(
        self,
        *,
        branches: Any = None,
        squash: Any = True,
        input_states: Any = None,
        input_map: Any = None,
        copy_keys: Any = None,
        retry_config: Any = None,
        error_handler: Any = None,
        cache: Any = None,
        name: Any = None,
        max_concurrency: Any = None,
    ) -> Any: ...
