"""The whole public surface is built: every module imports and holds every public name it defines or exports."""

import importlib
import importlib.util

import pytest

_FACTORIES = (
    "bundle", "copy", "goto", "guard", "if_else", "interrupt", "log", "map_reduce", "no_op", "parallel",
    "pause", "step", "subgraph", "switch", "terminate", "toggle", "transform", "try_catch", "while_do",
)
_STEP_CLASSES = (
    "ComponentStep", "ConditionalStep", "GoToStep", "GuardStep", "InterruptStep", "LogStep", "MapReduceStep",
    "NoOpStep", "ParallelStep", "PauseStep", "StateOperatorStep", "SubgraphStep", "TerminatorStep",
    "TryCatchStep", "WhileDoStep",
)
_ERROR_HANDLERS = ("EmptyStepErrorHandler", "FallbackStepErrorHandler", "KeepStepErrorHandler", "RaiseStepErrorHandler")
_UTILS_EXPORTS = (
    "ErrorContext", "HasInputsMixin", "ValidationError", "combine_mermaid_diagrams", "create_edge",
    "create_error_context", "execute_callable", "execute_sequential_steps", "extract_step_diagrams",
    "retry_config_to_langgraph_policy",
)
_COMPOSERS = ("Composer", "GuardComposer", "IfElseComposer", "ParallelComposer", "SwitchComposer", "ToggleComposer")
_ROUTERS = ("ClassifierRouter", "DMRouter", "LMBasedRouter", "LMRouter", "RuleBasedRouter", "SemanticRouter", "SimilarityBasedRouter")
_BACKEND_ADAPTERS = ("LLMRouterKNNAdapter", "LLMRouterMLPAdapter", "LLMRouterSVMAdapter", "NativeLMBasedAdapter", "NativeSimilarityAdapter")
_CLASSIFIER_ADAPTERS = ("LLMRouterKNNAdapter", "LLMRouterMLPAdapter", "LLMRouterSVMAdapter")
_ENCODERS = ("EMInvokerEncoder", "LangchainEmbeddingsEncoder", "TEIEncoder")
_AZURE_INDEX = ("AzureAISearchAurelioIndex", "AzureAISearchAurelioIndexConstants", "AzureAISearchAurelioIndexDefaults")
_LM_ADAPTER_CONSTANTS = ("DEFAULT_LM_OUTPUT_KEY", "DEFAULT_OUTPUT_TRANSFORMER", "DEFAULT_PRESET_MAPPING")
_INDEX_RECORD_KEYS = ("CONTENT_TYPE_KEY", "ROUTE_PAYLOAD_KEY", "UTTERANCE_PAYLOAD_KEY")

# Module path -> the public names it defines or exports.
SURFACE = {
    "vorl_pipeline": (),
    "vorl_pipeline.alias": ("InputMapSpec", "PipelineState", "PipelineSteps"),
    "vorl_pipeline.constants": ("ConfigKeys", "InternalKeys", "StreamMode"),
    "vorl_pipeline.exceptions": (
        "BasePipelineError", "PipelineKeyError", "PipelineNotImplementedError", "PipelineRuntimeError",
        "PipelineTypeError", "PipelineValueError", "RouterProviderError",
    ),
    "vorl_pipeline.types": ("Cache", "CacheConfig", "Group", "PipelineInvocation", "Val"),
    "vorl_pipeline.exclusions": ("ExclusionManager", "ExclusionSet"),
    "vorl_pipeline.exclusions.exclusion_manager": ("ExclusionManager",),
    "vorl_pipeline.exclusions.exclusion_set": ("ExclusionSet",),
    "vorl_pipeline.observability": ("SpanAttributes", "SpanEvents", "get_tracer"),
    "vorl_pipeline.observability.tracing": (
        "ErrorCategory", "SpanAttributes", "SpanEvents", "get_state_keys", "get_trace_attributes", "get_tracer",
        "set_span_error", "set_span_success", "trace_attributes_context",
    ),
    "vorl_pipeline.utils": _UTILS_EXPORTS,
    "vorl_pipeline.utils.async_utils": ("WeakCoroutineCache", "execute_callable", "make_sync_executor"),
    "vorl_pipeline.utils.copy": ("safe_deepcopy",),
    "vorl_pipeline.utils.error_handling": ("ErrorContext", "ValidationError", "create_error_context"),
    "vorl_pipeline.utils.graph": ("check_non_parallelizable_steps", "create_edge"),
    "vorl_pipeline.utils.has_inputs_mixin": ("HasInputsMixin",),
    "vorl_pipeline.utils.input_map": ("DOT_NOTATION", "resolve_dotted_path", "shallow_dump"),
    "vorl_pipeline.utils.mermaid": ("MERMAID_HEADER", "combine_mermaid_diagrams", "extract_step_diagrams"),
    "vorl_pipeline.utils.retry_converter": ("retry_config_to_langgraph_policy",),
    "vorl_pipeline.utils.schema": ("filter_output_by_schema", "get_json_schema", "is_typeddict_or_basemodel", "validate_schema"),
    "vorl_pipeline.utils.schema_inference": ("InferredPipelineSchemas", "PipelineSchemaError", "infer_pipeline_schemas"),
    "vorl_pipeline.utils.step_execution": (
        "execute_sequential_steps", "execute_step_direct", "has_interrupt_step", "is_step_list", "state_keys_context",
    ),
    "vorl_pipeline.utils.typing_compat": ("TypedDict", "is_typeddict"),
    "vorl_pipeline.utils.url_validation": ("is_safe_url",),
    "vorl_pipeline.steps": _STEP_CLASSES + _ERROR_HANDLERS + _FACTORIES,
    "vorl_pipeline.steps._func": _FACTORIES,
    "vorl_pipeline.steps.branching_step": ("BranchingStep",),
    "vorl_pipeline.steps.component_step": ("ComponentStep",),
    "vorl_pipeline.steps.composite_step": ("BaseCompositeStep",),
    "vorl_pipeline.steps.conditional_step": ("ConditionInputs", "ConditionType", "ConditionalStep", "DEFAULT_BRANCH"),
    "vorl_pipeline.steps.goto_step": ("GoToStep",),
    "vorl_pipeline.steps.guard_step": ("GuardStep",),
    "vorl_pipeline.steps.interrupt_step": ("InterruptStep",),
    "vorl_pipeline.steps.log_step": ("LogStep",),
    "vorl_pipeline.steps.map_reduce_step": ("MapReduceStep",),
    "vorl_pipeline.steps.no_op_step": ("NoOpStep",),
    "vorl_pipeline.steps.parallel_step": ("NON_PARALLELIZABLE_STEPS", "ParallelStep"),
    "vorl_pipeline.steps.pause_step": ("PauseStep",),
    "vorl_pipeline.steps.pipeline_step": (
        "BasePipelineStep", "LANGGRAPH_CONFIG_PREFIX", "STEP_LOG_SUMMARY_MAX_ITEMS", "STEP_LOG_SUMMARY_MAX_LENGTH",
        "STEP_LOG_VALUE_PREVIEW_LENGTH",
    ),
    "vorl_pipeline.steps.state_operator_step": ("StateOperatorStep",),
    "vorl_pipeline.steps.subgraph_step": ("SubgraphStep",),
    "vorl_pipeline.steps.terminator_step": ("TerminatorStep",),
    "vorl_pipeline.steps.try_catch_step": ("TryCatchStep",),
    "vorl_pipeline.steps.while_do_step": ("LoopCallableType", "LoopConditionType", "WhileDoStep"),
    "vorl_pipeline.steps.step_error_handler": _ERROR_HANDLERS,
    "vorl_pipeline.steps.step_error_handler.empty_step_error_handler": ("EmptyStepErrorHandler",),
    "vorl_pipeline.steps.step_error_handler.fallback_step_error_handler": ("FallbackStepErrorHandler",),
    "vorl_pipeline.steps.step_error_handler.keep_step_error_handler": ("KeepStepErrorHandler",),
    "vorl_pipeline.steps.step_error_handler.raise_step_error_handler": ("RaiseStepErrorHandler",),
    "vorl_pipeline.steps.step_error_handler.step_error_handler": ("BaseStepErrorHandler",),
    "vorl_pipeline.pipeline": ("Pipeline", "RAGState", "RAGStateModel"),
    "vorl_pipeline.pipeline.pipeline": ("DEFAULT_TOOL_NAME", "INDENTATION", "Pipeline"),
    "vorl_pipeline.pipeline.states": ("RAGState", "RAGStateModel"),
    "vorl_pipeline.pipeline.checkpoint": ("CheckpointIdMismatchError", "CheckpointSaverError", "DataStoreSaver"),
    "vorl_pipeline.pipeline.composer": _COMPOSERS,
    "vorl_pipeline.pipeline.composer.composer": ("Composer",),
    "vorl_pipeline.pipeline.composer.guard_composer": ("GuardComposer",),
    "vorl_pipeline.pipeline.composer.if_else_composer": ("IfElseComposer",),
    "vorl_pipeline.pipeline.composer.parallel_composer": ("ParallelComposer",),
    "vorl_pipeline.pipeline.composer.switch_composer": ("SwitchComposer",),
    "vorl_pipeline.pipeline.composer.toggle_composer": ("ToggleComposer",),
    "vorl_pipeline.router": _ROUTERS + ("AurelioSemanticRouter",),
    "vorl_pipeline.router.classifier_router": ("ClassifierRouter",),
    "vorl_pipeline.router.dm_router": ("DMRouter",),
    "vorl_pipeline.router.lm_based_router": ("DEFAULT_LM_OUTPUT_KEY", "LMBasedRouter", "LMBasedRouterPresetKwargs"),
    "vorl_pipeline.router.lm_router": ("DEFAULT_LM_OUTPUT_KEY", "LMRouter", "LMRouterPresetKwargs"),
    "vorl_pipeline.router.router": ("BaseRouter",),
    "vorl_pipeline.router.rule_based_router": ("RouterRule", "RouterRuleset", "RouterSplitRule", "RuleBasedRouter"),
    "vorl_pipeline.router.schema": (
        "BackendType", "ClassifierStrategy", "ContentType", "FallbackReason", "ModalityType", "RouteExamples",
        "RouterInput", "RouterOutput", "SemanticRouterStrategy",
    ),
    "vorl_pipeline.router.semantic_router": ("DEFAULT_SIMILARITY_THRESHOLD", "SemanticRouter"),
    "vorl_pipeline.router.similarity_based_router": ("SimilarityBasedRouter",),
    "vorl_pipeline.router.utils": ("encode_bytes",),
    "vorl_pipeline.router.backend": _BACKEND_ADAPTERS + ("AurelioSimilarityAdapter",),
    "vorl_pipeline.router.backend.base_adapter": ("BaseAdapter",),
    "vorl_pipeline.router.backend.error_resolver": ("resolve_router_provider_error",),
    "vorl_pipeline.router.backend._mixin": (),
    "vorl_pipeline.router.backend._mixin.batch_embedding_mixin": (
        "BatchEmbedConfig", "BatchEmbeddingMixin", "DEFAULT_BATCH_EMBED_CONFIG", "DEFAULT_BATCH_SIZE", "logger",
    ),
    "vorl_pipeline.router.backend._mixin.semantic_adapter_mixin": ("SemanticAdapterMixin",),
    "vorl_pipeline.router.backend.native": ("NativeLMBasedAdapter", "NativeSimilarityAdapter"),
    "vorl_pipeline.router.backend.native.dm_router": ("DMRouterAdapter",),
    "vorl_pipeline.router.backend.native.dm_router.dm_router_adapter": (
        "DEFAULT_DM_INSTRUCTIONS", "DMRouterAdapter", "DMRouterInput", "ROUTE_QUESTION_KEY", "TEXT_SOURCE_SEPARATOR",
        "TRACE_COMPONENT_NAME",
    ),
    "vorl_pipeline.router.backend.native.lm_based": ("NativeLMBasedAdapter",),
    "vorl_pipeline.router.backend.native.lm_based.lm_based_adapter": _LM_ADAPTER_CONSTANTS + ("NativeLMBasedAdapter",),
    "vorl_pipeline.router.backend.native.lm_router": ("LMRouterAdapter",),
    "vorl_pipeline.router.backend.native.lm_router.lm_router_adapter": _LM_ADAPTER_CONSTANTS + (
        "LMRouterAdapter", "build_preset_lm_invoker",
    ),
    "vorl_pipeline.router.backend.native.semantic": (),
    "vorl_pipeline.router.backend.native.semantic.similarity_adapter": ("LAZY_EMBED_DEPRECATION_WARNING", "NativeSimilarityAdapter"),
    "vorl_pipeline.router.backend.llmrouter": _CLASSIFIER_ADAPTERS,
    "vorl_pipeline.router.backend.llmrouter.config": ("KNNConfig", "MLPConfig", "RESERVED_HYPERPARAMETER_KEYS", "SVMConfig"),
    "vorl_pipeline.router.backend.llmrouter.utils": ("EXPECTED_TENSOR_DIMS", "build_yaml_config", "embedding_to_tensor"),
    "vorl_pipeline.router.backend.llmrouter.classifier": _CLASSIFIER_ADAPTERS,
    "vorl_pipeline.router.backend.llmrouter.classifier.knn_adapter": ("LLMRouterKNNAdapter",),
    "vorl_pipeline.router.backend.llmrouter.classifier.llmrouter_adapter": ("LLMRouterBaseAdapter",),
    "vorl_pipeline.router.backend.llmrouter.classifier.mlp_adapter": ("LLMRouterMLPAdapter", "MLPModelType"),
    "vorl_pipeline.router.backend.llmrouter.classifier.svm_adapter": ("LLMRouterSVMAdapter",),
    "vorl_pipeline.router.backend.aurelio": (
        "AurelioSimilarityAdapter", "AzureAISearchAurelioIndex", "DataStoreAdapterIndex",
    ) + _ENCODERS,
    "vorl_pipeline.router.backend.aurelio.aurelio_adapter": (
        "AURELIO_PRESET_MAPPING", "AurelioSimilarityAdapter", "DEFAULT_IMAGE_ENCODER_MODEL", "logger",
    ),
    "vorl_pipeline.router.backend.aurelio.bytes_compat_route": ("BytesCompatRoute",),
    "vorl_pipeline.router.backend.aurelio.preset_loader": (
        "AURELIO_PRESET_MAPPING", "DEFAULT_ALLOWED_HOSTNAME_SUFFIXES", "DEFAULT_ALLOWED_URL_SCHEMES",
        "DEFAULT_IMAGE_ENCODER_MODEL", "IMAGE_MULTIMODAL_ROUTES", "logger",
    ),
    "vorl_pipeline.router.backend.aurelio.route_utils": ("flatten_routes",),
    "vorl_pipeline.router.backend.aurelio.encoders": _ENCODERS,
    "vorl_pipeline.router.backend.aurelio.encoders.em_invoker_encoder": ("EMInvokerEncoder",),
    "vorl_pipeline.router.backend.aurelio.encoders.langchain_encoder": ("LangchainEmbeddingsEncoder",),
    "vorl_pipeline.router.backend.aurelio.encoders.tei_encoder": ("TEIEncoder",),
    "vorl_pipeline.router.backend.aurelio.index": ("AzureAISearchAurelioIndex", "DataStoreAdapterIndex"),
    "vorl_pipeline.router.backend.aurelio.index.aurelio_index": ("BaseAurelioIndex",),
    "vorl_pipeline.router.backend.aurelio.index.azure_ai_search_aurelio_index": _AZURE_INDEX,
    "vorl_pipeline.router.backend.aurelio.index.data_store_adapter_index": _INDEX_RECORD_KEYS + (
        "DEFAULT_GET_ALL_QUERY_OPTION", "DataStoreAdapterIndex",
    ),
    "vorl_pipeline.router.backend.aurelio.index.embedded_local_index": ("EmbeddedLocalIndex",),
    "vorl_pipeline.router.aurelio_semantic_router": ("AurelioSemanticRouter",),
    "vorl_pipeline.router.aurelio_semantic_router.aurelio_semantic_router": ("AurelioSemanticRouter",),
    "vorl_pipeline.router.aurelio_semantic_router.bytes_compat_route": ("BytesCompatRoute",),
    "vorl_pipeline.router.aurelio_semantic_router.encoders": _ENCODERS,
    "vorl_pipeline.router.aurelio_semantic_router.encoders.em_invoker_encoder": ("EMInvokerEncoder",),
    "vorl_pipeline.router.aurelio_semantic_router.encoders.langchain_encoder": ("LangchainEmbeddingsEncoder",),
    "vorl_pipeline.router.aurelio_semantic_router.encoders.tei_encoder": ("TEIEncoder",),
    "vorl_pipeline.router.aurelio_semantic_router.index": ("AzureAISearchAurelioIndex", "VectorStoreAdapterIndex"),
    "vorl_pipeline.router.aurelio_semantic_router.index.aurelio_index": ("BaseAurelioIndex",),
    "vorl_pipeline.router.aurelio_semantic_router.index.azure_ai_search_aurelio_index": _AZURE_INDEX,
    "vorl_pipeline.router.aurelio_semantic_router.index.vector_store_adapter_index": _INDEX_RECORD_KEYS + (
        "DEFAULT_FETCH_LIMIT", "VectorStoreAdapterIndex",
    ),
    "vorl_pipeline.router.preset": (),
    "vorl_pipeline.router.preset.preset_loader": ("PRESET_REGISTRY", "get_preset"),
    "vorl_pipeline.router.preset.aurelio": (),
    "vorl_pipeline.router.preset.aurelio.router_builder": (
        "DEFAULT_ROUTE_NAME", "build_router_with_data_store", "build_router_with_local_index",
        "index_utterances_in_batches", "logger", "make_router_config",
    ),
    "vorl_pipeline.router.preset.aurelio.router_image_domain_specific": ("CLIPEncoder", "ROUTES", "get_router_image_domain_specific"),
    "vorl_pipeline.router.preset.aurelio.router_image_multimodal": (
        "DEFAULT_ALLOWED_HOSTNAME_SUFFIXES", "DEFAULT_ALLOWED_URL_SCHEMES", "DEFAULT_BATCH_SIZE", "DEFAULT_ROUTES",
        "PACKAGE_ROOT", "ROUTES_PATH", "UTTERANCES_FILE_PATH", "get_router_image_multimodal", "logger",
    ),
    "vorl_pipeline.router.preset.lm_based": (),
    "vorl_pipeline.router.preset.lm_based.image_domain_specific": (
        "DEFAULT_MODEL_ID", "IMAGE_ROUTER_SYSTEM_PROMPT", "IMAGE_ROUTER_USER_PROMPT",
    ),
    "vorl_pipeline.router.preset.lm_based.router_image_domain_specific": ("get_router_image_domain_specific",),
    "vorl_pipeline.router.preset.semantic": (),
    "vorl_pipeline.router.preset.semantic.image_domain_specific": ("IMAGE_DOMAIN_SPECIFIC_ROUTES",),
}

# Exact export lists; None: the package declares none.
EXPORT_LISTS = {
    "vorl_pipeline": None,
    "vorl_pipeline.exclusions": ["ExclusionSet", "ExclusionManager"],
    "vorl_pipeline.observability": ["get_tracer", "SpanAttributes", "SpanEvents"],
    "vorl_pipeline.utils": list(_UTILS_EXPORTS),
    "vorl_pipeline.utils.typing_compat": ["TypedDict", "is_typeddict"],
    "vorl_pipeline.steps": list(_STEP_CLASSES + _ERROR_HANDLERS + _FACTORIES),
    "vorl_pipeline.steps.step_error_handler": list(_ERROR_HANDLERS),
    "vorl_pipeline.pipeline": ["Pipeline", "RAGState", "RAGStateModel"],
    "vorl_pipeline.pipeline.checkpoint": ["CheckpointIdMismatchError", "CheckpointSaverError", "DataStoreSaver"],
    "vorl_pipeline.pipeline.composer": list(_COMPOSERS),
    "vorl_pipeline.router": list(_ROUTERS),
    "vorl_pipeline.router.backend": list(_BACKEND_ADAPTERS),
    "vorl_pipeline.router.backend.native": ["NativeLMBasedAdapter", "NativeSimilarityAdapter"],
    "vorl_pipeline.router.backend.native.dm_router": ["DMRouterAdapter"],
    "vorl_pipeline.router.backend.native.lm_based": ["NativeLMBasedAdapter"],
    "vorl_pipeline.router.backend.native.lm_router": ["LMRouterAdapter"],
    "vorl_pipeline.router.backend.llmrouter": list(_CLASSIFIER_ADAPTERS),
    "vorl_pipeline.router.backend.llmrouter.classifier": list(_CLASSIFIER_ADAPTERS),
    "vorl_pipeline.router.backend.aurelio": None,
    "vorl_pipeline.router.backend.aurelio.encoders": None,
    "vorl_pipeline.router.backend.aurelio.index": None,
    "vorl_pipeline.router.aurelio_semantic_router": None,
    "vorl_pipeline.router.aurelio_semantic_router.bytes_compat_route": ["BytesCompatRoute"],
    "vorl_pipeline.router.aurelio_semantic_router.encoders": None,
    "vorl_pipeline.router.aurelio_semantic_router.encoders.em_invoker_encoder": ["EMInvokerEncoder"],
    "vorl_pipeline.router.aurelio_semantic_router.encoders.langchain_encoder": ["LangchainEmbeddingsEncoder"],
    "vorl_pipeline.router.aurelio_semantic_router.encoders.tei_encoder": ["TEIEncoder"],
    "vorl_pipeline.router.aurelio_semantic_router.index": None,
    "vorl_pipeline.router.aurelio_semantic_router.index.aurelio_index": ["BaseAurelioIndex"],
    "vorl_pipeline.router.aurelio_semantic_router.index.azure_ai_search_aurelio_index": list(_AZURE_INDEX),
}

# Package -> the names it exports through its attribute hook rather than as bindings.
LAZY_EXPORTS = {
    "vorl_pipeline.router": ("AurelioSemanticRouter",),
    "vorl_pipeline.router.backend": ("AurelioSimilarityAdapter",),
    "vorl_pipeline.router.backend.aurelio": SURFACE["vorl_pipeline.router.backend.aurelio"],
    "vorl_pipeline.router.backend.aurelio.encoders": _ENCODERS,
    "vorl_pipeline.router.backend.aurelio.index": SURFACE["vorl_pipeline.router.backend.aurelio.index"],
    "vorl_pipeline.router.aurelio_semantic_router": ("AurelioSemanticRouter",),
    "vorl_pipeline.router.aurelio_semantic_router.encoders": _ENCODERS,
    "vorl_pipeline.router.aurelio_semantic_router.index": SURFACE["vorl_pipeline.router.aurelio_semantic_router.index"],
}

_TORCH_MODULES = (
    "vorl_pipeline.router.classifier_router",
    "vorl_pipeline.router.backend.llmrouter",
    "vorl_pipeline.router.backend.llmrouter.config",
    "vorl_pipeline.router.backend.llmrouter.utils",
    "vorl_pipeline.router.backend.llmrouter.classifier",
    "vorl_pipeline.router.backend.llmrouter.classifier.knn_adapter",
    "vorl_pipeline.router.backend.llmrouter.classifier.llmrouter_adapter",
    "vorl_pipeline.router.backend.llmrouter.classifier.mlp_adapter",
    "vorl_pipeline.router.backend.llmrouter.classifier.svm_adapter",
)
_SEMANTIC_ROUTER_MODULES = (
    "vorl_pipeline.router.backend.aurelio.bytes_compat_route",
    "vorl_pipeline.router.backend.aurelio.encoders.em_invoker_encoder",
    "vorl_pipeline.router.backend.aurelio.encoders.langchain_encoder",
    "vorl_pipeline.router.backend.aurelio.encoders.tei_encoder",
    "vorl_pipeline.router.backend.aurelio.index.aurelio_index",
    "vorl_pipeline.router.backend.aurelio.index.azure_ai_search_aurelio_index",
    "vorl_pipeline.router.backend.aurelio.index.data_store_adapter_index",
    "vorl_pipeline.router.aurelio_semantic_router.aurelio_semantic_router",
    "vorl_pipeline.router.aurelio_semantic_router.bytes_compat_route",
    "vorl_pipeline.router.aurelio_semantic_router.encoders.em_invoker_encoder",
    "vorl_pipeline.router.aurelio_semantic_router.encoders.langchain_encoder",
    "vorl_pipeline.router.aurelio_semantic_router.encoders.tei_encoder",
    "vorl_pipeline.router.aurelio_semantic_router.index.aurelio_index",
    "vorl_pipeline.router.aurelio_semantic_router.index.azure_ai_search_aurelio_index",
    "vorl_pipeline.router.aurelio_semantic_router.index.vector_store_adapter_index",
    "vorl_pipeline.router.preset.preset_loader",
    "vorl_pipeline.router.preset.aurelio.router_builder",
    "vorl_pipeline.router.preset.aurelio.router_image_domain_specific",
    "vorl_pipeline.router.preset.aurelio.router_image_multimodal",
)
# Module -> the optional extra's top-level package that loading it needs.
MODULE_EXTRAS = dict.fromkeys(_TORCH_MODULES, "torch") | dict.fromkeys(_SEMANTIC_ROUTER_MODULES, "semantic_router")

# Name -> the optional extra's top-level package that resolving it needs, in whichever package exports it.
NAME_EXTRAS = dict.fromkeys(_CLASSIFIER_ADAPTERS + ("ClassifierRouter",), "torch") | dict.fromkeys(
    _ENCODERS + ("AurelioSemanticRouter", "AzureAISearchAurelioIndex", "VectorStoreAdapterIndex"), "semantic_router"
)


def _resolve(module, module_path, name):
    """The exported object, through the package's attribute hook for a lazily exported name."""
    if name not in LAZY_EXPORTS.get(module_path, ()):
        return getattr(module, name)
    hook = vars(module).get("__getattr__")
    if hook is None:
        raise AttributeError("the package has no attribute hook")
    return hook(name)


@pytest.mark.parametrize("module_path", list(SURFACE))
def test_module_imports_with_its_public_names(module_path):
    if module_path in MODULE_EXTRAS:
        pytest.importorskip(MODULE_EXTRAS[module_path])
    module = importlib.import_module(module_path)
    missing = []
    for name in SURFACE[module_path]:
        if name in NAME_EXTRAS and importlib.util.find_spec(NAME_EXTRAS[name]) is None:
            continue
        try:
            _resolve(module, module_path, name)
        except (AttributeError, ImportError) as error:
            missing.append(f"{name} ({type(error).__name__}: {error})")
    assert not missing, f"{module_path} lacks: " + "; ".join(missing)
    if module_path in EXPORT_LISTS:
        assert getattr(module, "__all__", None) == EXPORT_LISTS[module_path]
