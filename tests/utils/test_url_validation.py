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
        ("https://.example.com/", HTTPS, {".example.com"}, False),
        ("https://anything.org/", HTTPS, None, True),
        ("https://example.com/", HTTPS, set(), False),
        ("https://example.com/", HTTPS, {"", "EXAMPLE.com"}, True),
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


@pytest.mark.parametrize("host", ["93.184.216.34", "[2606:4700::1111]"])
def test_public_address_literals_pass_without_an_allow_list(host):
    assert is_safe_url(f"https://{host}/x", HTTPS) is True


INTERNAL_HOSTS = [
    "127.0.0.1", "127.1", "2130706433", "0x7f.0.0.1", "127.0.0.1.", "[::1]", "[::ffff:127.0.0.1]",
    "169.254.169.254", "10.0.0.7", "172.16.3.4", "192.168.1.1", "100.64.0.1", "0.0.0.0", "[::]",
    "224.0.0.1", "[ff02::1]", "[fe80::1]", "[fc00::1]", "localhost", "api.localhost",
]


@pytest.mark.parametrize("host", INTERNAL_HOSTS)
def test_internal_hosts_are_refused_unless_the_allow_list_names_them(host):
    url = f"http://{host}:8080/latest/meta-data"
    assert is_safe_url(url, {"http"}) is False
    assert is_safe_url(url, {"http"}, {"example.com", "0.0.1", "localhost" if host != "localhost" else "x"}) is False
    named = host.strip("[]").rstrip(".")
    assert is_safe_url(url, {"http"}, {named}) is True


@pytest.mark.parametrize(
    ("url", "hosts", "safe"),
    [
        ("https://IMG.Example.COM/a", {"example.COM"}, True),
        ("https://bücher.example/a", {"BÜCHER.example"}, True),
        ("https://xn--bcher-kva.example/a", {"bücher.example"}, True),
        ("https://example.com./a", {""}, False),
        ("https://anything.org./a", {"", "."}, False),
        ("https://93.184.216.34/a", {"216.34"}, False),
        ("https://93.184.216.34/a", {"93.184.216.34"}, True),
    ],
    ids=["case", "idna-unicode", "idna-ascii", "empty-entry", "dot-entry", "address-suffix", "address-named"],
)
def test_hosts_are_compared_in_lower_case_idna_form(url, hosts, safe):
    assert is_safe_url(url, HTTPS, hosts) is safe


def test_fuzz_never_raises():
    rng = random.Random(7)
    alphabet = string.printable + "[]@:%/\\\x00\u00e9\u200b"
    for _ in range(3000):
        url = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 40)))
        if rng.random() < 0.5:
            url = rng.choice(["https://", "http://", "https://[", "https://u@"]) + url
        assert is_safe_url(url, HTTPS, rng.choice([None, HOSTS, {""}, [1, None]])) in (True, False)
