# Generated from the built extension by tools/stubgen/generate.py; do not edit.

from vorl_pipeline.router.backend.aurelio.encoders.em_invoker_encoder import EMInvokerEncoder as EMInvokerEncoder
from vorl_pipeline.router.backend.aurelio.encoders.langchain_encoder import LangchainEmbeddingsEncoder as LangchainEmbeddingsEncoder
from vorl_pipeline.router.backend.aurelio.encoders.tei_encoder import TEIEncoder as TEIEncoder
