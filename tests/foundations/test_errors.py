"""The coded error family: bases, codes, default messages and what catches what."""

import pickle

import pytest
from vorl_core.exceptions import BaseError, DebugInfo

from vorl_pipeline import exceptions as exc

ERRORS = [
    (exc.PipelineKeyError, KeyError, "VORL-PIPE-KEY",
     "A required key is missing. Add the key to the state, config or input map and try again."),
    (exc.PipelineNotImplementedError, NotImplementedError, "VORL-PIPE-NOT-IMPLEMENTED",
     "This functionality is not implemented. Please override it in a subclass."),
    (exc.PipelineRuntimeError, RuntimeError, "VORL-PIPE-RUNTIME",
     "The pipeline failed during building or execution. Please check the pipeline configuration and inputs, "
     "then try again."),
    (exc.PipelineTypeError, TypeError, "VORL-PIPE-TYPE",
     "A value of an unexpected type was provided. Please check the argument types."),
    (exc.PipelineValueError, ValueError, "VORL-PIPE-VALIDATION",
     "Pipeline validation failed. Check the provided values, the step inputs and the pipeline state."),
    (exc.RouterProviderError, RuntimeError, "VORL-PIPE-ROUTER-PROVIDER",
     "A router provider call failed. Please check the configuration or try again."),
]


@pytest.mark.parametrize("cls, builtin, code, default", ERRORS, ids=[cls.__name__ for cls, *_ in ERRORS])
def test_coded_error(cls, builtin, code, default):
    assert cls.__bases__ == (exc.BasePipelineError, builtin)
    assert cls.__module__ == "vorl_pipeline.exceptions"
    assert {k for k in vars(cls) if not k.startswith("_")} == {"code", "default_message"}
    assert (cls.code, cls.default_message) == (code, default)
    for catcher in (cls, exc.BasePipelineError, BaseError, builtin):
        with pytest.raises(catcher) as info:
            raise cls
        assert info.value.message == default and str(info.value) == default
    given = cls("x")
    assert (given.message, str(given), given.debug_info) == ("x", "x", None)


def test_root_is_abstract_and_bare():
    assert exc.BasePipelineError.__bases__ == (BaseError,)
    assert not {k for k in vars(exc.BasePipelineError) if not k.startswith("_")}
    with pytest.raises(TypeError):
        exc.BasePipelineError("never raised itself")


def test_codes_are_unique_and_runtime_siblings_stay_apart():
    assert len({cls.code for cls, *_ in ERRORS}) == len(ERRORS)
    with pytest.raises(RuntimeError):
        try:
            raise exc.RouterProviderError
        except exc.PipelineRuntimeError:  # pragma: no cover - must not catch
            pytest.fail("PipelineRuntimeError caught a RouterProviderError")


def test_keywords_and_cause():
    info = DebugInfo(class_name="Step", error_type="ValueError")
    cause = ValueError("inner")
    try:
        raise exc.PipelineRuntimeError("outer", debug_info=info, original_error=cause) from cause
    except exc.PipelineRuntimeError as error:
        assert error.debug_info is info and error.__cause__ is cause and error.message == "outer"


def test_key_error_prints_its_message_unquoted():
    assert str(exc.PipelineKeyError("missing 'a'")) == "missing 'a'"
    assert pickle.loads(pickle.dumps(exc.PipelineValueError("x"))).message == "x"
