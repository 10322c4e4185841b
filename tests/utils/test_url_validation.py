"""Whether a URL may be fetched."""

import random
import string

import pytest

from vorl_pipeline.utils.url_validation import is_safe_url

HTTPS = {"https"}
HOSTS = {"example.com"}


@pytest.mark.parametrize(
    ("url", "schemes", "hosts", "safe"),
    [
        ("https://example.com/a.png", HTTPS, HOSTS, True),
        ("https://cdn.img.example.com/a.png", HTTPS, HOSTS, True),
        ("HTTPS://Example.COM:8443/a", HTTPS, HOSTS, True),
        ("https://badexample.com/", HTTPS, HOSTS, False),
        ("https://example.com./", HTTPS, HOSTS, False),
        ("http://example.com/", HTTPS, HOSTS, False),
        ("https://user@example.com/", HTTPS, HOSTS, False),
        ("https://user:pw@example.com/", HTTPS, HOSTS, False),
        ("https://@example.com/", HTTPS, HOSTS, False),
        ("https:///path", HTTPS, None, False),
        ("file:///etc/passwd", {"file"}, None, False),
        ("https://x.example.com/", HTTPS, {".example.com"}, False),
        ("https://.example.com/", HTTPS, {".example.com"}, True),
        ("https://anything.org/", HTTPS, None, True),
        ("https://example.com/", HTTPS, set(), False),
        ("https://example.com/", HTTPS, {"", "EXAMPLE.com"}, False),
        ("https://example.com/", HTTPS, {""}, False),
        ("https://example.com/", ["https"], ("example.com",), True),
        ("https://example.com/", None, None, False),
        ("https://example.com/", HTTPS, 3, False),
        ("https://[::1/", HTTPS, None, False),
        (None, HTTPS, None, False),
    ],
)
def test_is_safe_url(url, schemes, hosts, safe):
    assert is_safe_url(url, schemes, hosts) is safe


@pytest.mark.parametrize("host", ["93.184.216.34", "127.0.0.1", "[::1]"])
def test_address_literals_pass_without_an_allow_list(host):
    assert is_safe_url(f"https://{host}/x", HTTPS) is True


def test_fuzz_never_raises():
    rng = random.Random(7)
    alphabet = string.printable + "[]@:%/\\\x00\u00e9\u200b"
    for _ in range(3000):
        url = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 40)))
        if rng.random() < 0.5:
            url = rng.choice(["https://", "http://", "https://[", "https://u@"]) + url
        assert is_safe_url(url, HTTPS, rng.choice([None, HOSTS, {""}, [1, None]])) in (True, False)
