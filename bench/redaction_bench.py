"""The secret redaction's cost per byte on log text, against detect-secrets' plugins scanning the same lines
(what masking by that library at run time would cost at least: it only finds, it does not mask), and the
growth of that cost from 16 KB to 64 KB (a linear scan grows four times), on log text and on texts made
of one prefix repeated."""

import time

from bench.pairing import pair_sync, report_times
from vorl_pipeline.utils._redaction import redact_secrets

LOG_LINES = [
    "HTTP Request: POST https://res.openai.azure.com/openai/deployments/gpt-4o/chat/completions?api-version=2024-06-01"
    ' "HTTP/1.1 401 Unauthorized"',
    "Error code: 401 - {'error': {'message': 'Incorrect API key provided: sk-proj-Q7xLm2Vb9Rt4Kp8Zw3Yn.'}}",
    "connect failed: postgresql://app:Qz9xK2pW@db.internal.example:5432/app (timeout after 30s)",
    "Headers({'host': 'api.example.com', 'x-api-key': 'Tu9leKey4', 'accept': 'application/json'})",
    "1 validation error for Settings\npassword\n  String should have at least 12 characters"
    " [type=string_too_short, input_value='Pyd4nticPw', input_type=str]",
    "Explain basic arithmetic to a ten-year-old, step by step, with examples about apples and pears.",
    "step 'retrieve' failed after 3 attempts: TimeoutError while reading chunk 17 of 42 from the vector store",
    "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=c2VjcmV0Zm9vYmFyYmF6cXV4;EndpointSuffix=core.windows.net",
    "commit 3f2a9c1d8e7b6a5f4e3d2c1b0a9f8e7d6c5b4a39 by task-force, model hf_model_name, id 1b4e28ba-2fa1-11d2-883f",
]
REPEATED_UNITS = ["https://", "password=", "Bearer ", "-----BEGIN ", "sk-", "eyJaaaaaaaaaa.", "aB", "_ghp_", "%5F"]


def text_of(units, size):
    """`units` joined by line breaks and repeated to `size` bytes (ASCII)."""
    block = "\n".join(units) + "\n"
    return (block * (size // len(block) + 1))[:size]


def detect_secrets_plugins():
    from detect_secrets.core.plugins.util import get_mapping_from_secret_type_to_class

    skipped = {"Base64HighEntropyString", "HexHighEntropyString", "IPPublicDetector"}
    return [plugin() for plugin in get_mapping_from_secret_type_to_class().values() if plugin.__name__ not in skipped]


def per_call(run, text):
    return lambda n: [run(text) for _ in range(n)]


def seconds_per_byte(run, text, repeat):
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(repeat):
            run(text)
        best = min(best, (time.perf_counter() - start) / repeat)
    return best / len(text)


def bench_cost_against_detect_secrets():
    plugins = detect_secrets_plugins()

    def scan(text):
        for line in text.splitlines():
            for plugin in plugins:
                list(plugin.analyze_string(line))

    text = text_of(LOG_LINES, 16_384)
    report_times("redact 16 KB of log lines vs detect-secrets' plugins finding",
                 pair_sync(per_call(redact_secrets, text), per_call(scan, text), 5), peer="detect-secrets")


def bench_growth():
    for name, units in [("log lines", LOG_LINES), *((f"repeated {unit!r}", [unit * 64]) for unit in REPEATED_UNITS)]:
        small, large = (seconds_per_byte(redact_secrets, text_of(units, size), 50) for size in (16_384, 65_536))
        print(f"redact {name:<28} {small * 1e9:7.2f} ns/byte at 16 KB {large * 1e9:7.2f} ns/byte at 64 KB"
              f"  64 KB / 16 KB time {4 * large / small:5.2f}")


CASES = [bench_cost_against_detect_secrets, bench_growth]

if __name__ == "__main__":
    for case in CASES:
        case()
