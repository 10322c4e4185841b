"""The texts the secret redaction is judged by: lines that show a secret (every shape the field's scanner,
detect-secrets, knows a plugin for, the shapes provider and library errors write, and log lines of the
libraries this package runs on), and ordinary text that must come out as it went in. The oracle is
detect-secrets: every secret its plugins find in a line (the entropy detectors aside) must be gone."""

import re
from typing import NamedTuple

from detect_secrets.core.plugins.util import get_mapping_from_secret_type_to_class
from detect_secrets.plugins import keyword


class Secret(NamedTuple):
    id: str
    text: str
    gone: tuple[str, ...]  # parts of the secret that must be gone beside what the oracle finds
    kept: tuple[str, ...]  # what shows where the secret was


def secret(id, text, gone=(), kept=()):
    return Secret(id, text, (gone,) if isinstance(gone, str) else tuple(gone),
                  (kept,) if isinstance(kept, str) else tuple(kept))


JWT = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U"
PEM = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAx4Yh\n-----END RSA PRIVATE KEY-----"
AZURE_KEY = "dHsghHAtfI6pHR7lfgbZA25f5ZAZmzAXAWKFY0hVlodyo6YuAHuaVUljpid6pry8J2lb5uZegzk717n3yQ27tF=="
GITHUB_TOKEN = "ghp_FlJnZ6usuZSbFwwezDvkvOa5GSfOlvbBZjiU"
AWS_KEY_ID = "AKIAIOSFODNN7EXAMPLE"

SECRETS = [
    # named values
    secret("named_value", "db_password=hunter2pass", "hunter2pass", "db_password=***"),
    secret("named_value_then_words", "connect failed: db_password=hunter2 host=db", "hunter2", "db_password=*** host=db"),
    secret("env_key", "OPENAI_API_KEY=sk-proj-Zx81Qw93", "Zx81Qw93", "OPENAI_API_KEY=***"),
    secret("spaced_key", "aws_secret_access_key = wJalrXUtnFEMIK7MDENG", "wJalrXUtnFEMIK7MDENG",
           "aws_secret_access_key = ***"),
    secret("colon_key", "github_token: q9Wm3Kd81Lp0", "q9Wm3Kd81Lp0", "github_token: ***"),
    secret("header_key", "Ocp-Apim-Subscription-Key: 0f1e2d3c4b5a", "0f1e2d3c4b5a", "Ocp-Apim-Subscription-Key: ***"),
    secret("headers_api_key", "headers x_api_key: q9Wm3 sent", "q9Wm3", "x_api_key: *** sent"),
    secret("auth_token", "Authorization: Token 9944b09199c62bcf9418", "9944b09199c6", "Authorization: Token ***"),
    secret("auth_bearer_key", "Authorization: Bearer sk-live-0123456789", "0123456789", "Authorization: Bearer ***"),
    secret("bearer", "Bearer abcDEF123.ghi-456", "abcDEF123", "Bearer ***"),
    secret("basic", "sent Basic dXNlcjpwYXNzd29yZA== upstream", "dXNlcjpwYXNzd29yZA", "Basic *** upstream"),
    secret("api_key_provided", "Incorrect API key provided: zz-Mk29Lq81Pz.", "Mk29Lq81Pz", "provided: ***"),
    secret("api_key_provided_short", "Incorrect API key provided: sk-abc123. You can find your key", "abc123",
           "provided: *** You can"),
    secret("json_password", '{"password": "pa 55 word"}', "pa 55 word", '"password": "***"'),
    secret("json_passphrase", '{"passphrase": "correct horse battery"}', "correct horse battery", '"passphrase": "***"'),
    secret("json_keys", '{"apiKey": "ak-778", "password": "pa 55", "mode": "fast"}', ("ak-778", "pa 55"),
           '"password": "***", "mode": "fast"'),
    secret("dict_authorization", "{'Authorization': 'Bearer abc.def'}", "abc.def", "'Authorization': 'Bearer ***'"),
    secret("connection_string", "AccountName=acct;AccountKey=c2VjcmV0Zm9v==;", "c2VjcmV0Zm9v", "AccountKey=***;"),
    secret("cookie", "Cookie: session=8f14e45fceea167a; theme=dark", "8f14e45fceea167a",
           "Cookie: session=***; theme=***"),
    secret("dict_cookie", "{'Cookie': 'session=8f14e45f; theme=dark'}", "8f14e45f", "{'Cookie': 'session=***; theme=***'}"),
    secret("set_cookie", "Set-Cookie: sid=8f14e45f; Path=/", "8f14e45f", "Set-Cookie: sid=***; Path=***"),
    # generated tokens by their shape
    secret("openai_key", "sk-proj-4f9aQ0Lm2Vb9", "4f9aQ0Lm2Vb9", "sk-***"),
    secret("openai_short_key", "rejected sk-proj-4f9aQ0 at gateway", "4f9aQ0", "rejected sk-*** at gateway"),
    secret("openai_legacy_key", "key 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 revoked", "zHoNdZv6WyBCfz",
           "key sk-*** revoked"),
    secret("anthropic_key", "sk-ant-api03-Hq7Lz9Wm2X", "Hq7Lz9Wm2X", "sk-***"),
    secret("anthropic_short_key", "rejected sk-ant-api03-Hq7Lz9 at gateway", "Hq7Lz9", "rejected sk-*** at gateway"),
    secret("glued_key", "node-sk-proj-Q7xLm2Vb9Rt4Kp8Zw3Yn", "Q7xLm2Vb9Rt4Kp8Zw3Yn", "node-sk-***"),
    secret("glued_underscore_key", "record id_sk-ant-api03-Hq7Lz9Wm2Xc5Vb8Nk4Jd lost", "Hq7Lz9Wm2Xc5", "record id_sk-*** lost"),
    secret("aws_key_id", AWS_KEY_ID, "IOSFODNN7EXAMPLE", "AKIA***"),
    secret("aws_secret_quoted", 'aws_secret_access_key="e28CaxLKS9F7M9gSbgE9scHoJ779B3XwILhFOSjB"', "e28CaxLKS9F7M9gS",
           'aws_secret_access_key="***"'),
    secret("pem_key", PEM, "MIIEowIBAAKCAQEAx4Yh", "-----BEGIN RSA PRIVATE KEY-----***"),
    secret("pem_key_inline", "bad key -----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n-----END RSA PRIVATE KEY----- end",
           "MIIEowIBAAKCAQEA", "-----BEGIN RSA PRIVATE KEY-----***-----END RSA PRIVATE KEY----- end"),
    secret("openssh_key", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU\n"
           "-----END OPENSSH PRIVATE KEY-----", "b3BlbnNzaC1rZXktdjEAAAAABG5vbmU", "-----BEGIN OPENSSH PRIVATE KEY-----***"),
    secret("pgp_key", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBGV2pQ0BCADkq9Xz7Lm2Vb9Rt4\n=Kp8Z\n"
           "-----END PGP PRIVATE KEY BLOCK-----", "lQOYBGV2pQ0BCADkq9Xz7Lm2Vb9Rt4",
           "-----BEGIN PGP PRIVATE KEY BLOCK-----***"),
    secret("jwt", JWT, "dozjgNryP4J3jVmNHl0w5N", "eyJ***"),
    secret("unsigned_jwt", "unsigned eyJhbGciOiJub25lIn0.eyJzdWIiOiIxMjM0NSJ9. end", "eyJzdWIiOiIxMjM0NSJ9",
           "unsigned eyJ*** end"),
    secret("github_pat", "ghp_16C7e42F292c6912E7710c838347Ae178B4a", "16C7e42F292c6912E771", "ghp_***"),
    secret("named_github_pat", "github_token: ghp_16C7e42F292c6912E7710c838347Ae178B4a", "16C7e42F292c",
           "github_token: ***"),
    secret("github_fine_grained", "github_pat_11ABCDEFG0aBcDeFgHiJkL_mNoPqRsTuVwXyZ0123456789", "aBcDeFgHiJkL",
           "github_pat_***"),
    secret("gitlab_pat", "glpat-xY9zAbCdEf12GhIjKlMn", "xY9zAbCdEf12GhIjKlMn", "glpat-***"),
    secret("gitlab_runner", "runner glrt-q4Sma9r8T2KfsPu02I4pj6Xn registered", "q4Sma9r8T2KfsPu02I4pj6Xn",
           "runner glrt-*** registered"),
    secret("slack_token", "xoxb-1234567890-0987654321-AbCdEfGhIjKl", "AbCdEfGhIjKl", "xoxb-***"),
    secret("stripe_key", "sk_live_4eC39HqLyjWDarjtT1zdp7dc", "4eC39HqLyjWDarjtT1zdp7dc", "sk_live_***"),
    secret("stripe_restricted", "rk_live_4eC39HqLyjWDarjtT1zdp7dc", "4eC39HqLyjWDarjtT1zdp7dc", "rk_live_***"),
    secret("google_key", "AIzaSyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQe", "SyDaGmWKa4JsXZ", "AIza***"),
    secret("google_oauth", "token ya29.a0k4RRuFZlKdjAxBilVdzD86nscdvDqr-eMarnFNgEAabztbmlaEdASrP7HGCi expired",
           "a0k4RRuFZlKdjAxBilVdzD86", "token ya29.*** expired"),
    secret("hugging_face", "hf_aBcDeFgHiJkLmNoPqRsTuVwXyZ01234567", "aBcDeFgHiJkLmNoPqRsTuVwXyZ", "hf_***"),
    secret("npm_token", "npm_zs5sV2vCuNxW0OOlYTNqAAoildIxEaIyf2ta", "zs5sV2vCuNxW0OOlYTNq", "npm_***"),
    secret("npmrc", "//registry.npmjs.org/:_authToken=npm_zs5sV2vCuNxW0OOlYTNqAAoildIxEaIyf2ta", "zs5sV2vCuNxW0OOl",
           "//registry.npmjs.org/:_authToken=***"),
    secret("pypi_token", "upload with pypi-AgEIcHlwaS5vcmc2wn7SiYBoTPe-I2YyrjY_nN-0dVAVu75jnAwpdYEAH60O-jGFxnvZ6sOtJlts"
           "Vnqv_j2J3 failed", "2wn7SiYBoTPe", "upload with pypi-*** failed"),
    secret("sendgrid_key", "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 rejected",
           ("oBDP7RLyY7UHYeWdZi3HQv", "W7FmGiRPKMcdFw9C40uX"), "SG.*** rejected"),
    secret("groq_key", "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", "lSK78lq8LAXhjG5X", "gsk_***"),
    secret("xai_key", "xai-OXHcm1fJIHbI8rjCskbwMMXN7unNEYuXya0Gtks0rLvCMNKGRnu6kdMcvsnjhx8NLyVZun8MnJOZFek7",
           "OXHcm1fJIHbI8rjC", "xai-***"),
    secret("discord_token", "bot token MTk4NjIyNDgzNDcxOTI1MjQ4.Cl2FMQ.5Ym01BEUopq4gj5gjNOzqpqMwE2 invalid",
           "5Ym01BEUopq4gj5gjNOz", "bot token *** invalid"),
    secret("mailchimp_key", "mailchimp f2ca3f8b5bb0a2968b79763fe873c218-us6 refused", "f2ca3f8b5bb0a2968b79",
           "mailchimp ***-us6 refused"),
    secret("square_secret", "sq0csp-WtvgLexCD9YNBqz8MmVRoeh9G61kyFCMFy7LEpp6A5U", "WtvgLexCD9YNBqz8", "sq0csp-***"),
    secret("twilio_keys", "account AC235eac5300d003621664d30967d7db49 key SK8d06e84cd73a631730bd40daaae71102",
           ("235eac5300d00362", "8d06e84cd73a6317"), "account AC*** key SK***"),
    secret("artifactory_token", "X-JFrog-Art-Api: AKCp8FZzMDN5OjVJKnqFOylANtea8mUUtyGhQgyU7mt8KHLeXurNIX6uoYN8K247lKH"
           "ELMFgE", "FZzMDN5OjVJKnqFO", "X-JFrog-Art-Api: AKC***"),
    secret("artifactory_password", "artifactory AP6btl39ptA9zava12Hs62yakMA1XrF2IUj1Cxcm4yTu1pU5lZODDwEYF0F denied",
           "btl39ptA9zava12H", "artifactory AP***"),
    secret("telegram_bot", "bot token 123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw set", "AAHdqTcvCH1vGWJx",
           "bot token 123456789:*** set"),
    secret("telegram_token", "token 7012345678:AAdaiFCbyeJmDYC4vB1TC8ReNmo_VEZeDVZ revoked", "AAdaiFCbyeJmDYC4",
           "token 7012345678:*** revoked"),
    secret("azure_storage_key", f"AccountKey={AZURE_KEY}", AZURE_KEY[:20], "AccountKey=***"),
    secret("cloudant_password", 'cloudant_password="4d2943edf7ca5ba1631247d9d001efdabe18146ce22ff622d5378fb333218922"',
           "4d2943edf7ca5ba16312", 'cloudant_password="***"'),
    secret("ibm_cloud_iam_key", "ibm_cloud_iam_key = u6pqYaqrlxLa1_QYtPKgJC4t-yOpy4oYkcnt8MnlJ_kZ", "u6pqYaqrlxLa1",
           "ibm_cloud_iam_key = ***"),
    secret("ibm_cos_hmac", "cos_hmac_secret_access_key: ffcc93e0bce22ffa8759846a36f2732dc2096b12b8a56482",
           "ffcc93e0bce22ffa8759", "cos_hmac_secret_access_key: ***"),
    secret("softlayer_key", "softlayer_api_key=4d2943edf7ca5ba1631247d9d001efdabe18146ce22ff622d5378fb333218922",
           "4d2943edf7ca5ba16312", "softlayer_api_key=***"),
    # a secret in each part of a URL
    secret("url_user_info", "https://svc:hunter2pass@db.example.net/v1", "hunter2pass", "https://***@db.example.net/v1"),
    secret("url_user_info_slash", "postgresql://app:Qz9/xK2pW@db/x", ("Qz9", "xK2pW"), "postgresql://***@db/x"),
    secret("url_user_info_hash", "redis://default:Rd9#xK2p@cache.example.net:6379/0", ("Rd9", "xK2p"),
           "redis://***@cache.example.net:6379/0"),
    secret("url_authority_parameters", "jdbc:sqlserver://db.example.net:1433;user=sa;password=Jd8cPw77;encrypt=true",
           "Jd8cPw77", "jdbc:sqlserver://db.example.net:1433;user=sa;password=***;encrypt=true"),
    secret("url_path_key", "https://api.example.com/v1/keys/sk-proj-Q7xLm2Vb9R/usage", "Q7xLm2Vb9R",
           "https://api.example.com/v1/keys/sk-***/usage"),
    secret("url_path_aws", "https://s3.example.com/AKIAIOSFODNN7EXAMPLE/obj", "IOSFODNN7EXAMPLE",
           "https://s3.example.com/AKIA***/obj"),
    secret("url_params", "https://app.example.com/login;password=hunter2pass/x", "hunter2pass",
           "https://app.example.com/login;password=***/x"),
    secret("url_path_token", "https://app.example.com/token=ya29.a0AfH6SMBx3k/x", "ya29.a0AfH6SMBx3k",
           "https://app.example.com/token=***/x"),
    secret("url_path_glued_github", f"https://api.example.com/token_{GITHUB_TOKEN}_rejected", "FlJnZ6usuZSbFwwezDvk",
           "https://api.example.com/token_ghp_***"),
    secret("url_path_glued_jwt", f"https://api.example.com/session_{JWT}_expired", ("eyJzdWIiOiIxMjM0NTY3ODkwIn0",
           "dozjgNryP4J3jVmNHl0w5N"), "https://api.example.com/session_eyJ***"),
    secret("url_path_glued_aws", f"https://api.example.com/key_id_{AWS_KEY_ID}_used", "IOSFODNN7EXAMPLE",
           "https://api.example.com/key_id_AKIA***_used"),
    secret("url_query", "https://x.example.org/cb?access_token=tok99Lm2&sig=s1g9Qw", "tok99Lm2", "https://x.example.org/cb?"),
    secret("url_query_percent_json", "https://x.example.org/cb?note=%7B%22client_secret%22%3A%20%22Pc7jsOnQ9%22%7D",
           "Pc7jsOnQ9", "https://x.example.org/cb?"),
    secret("url_query_pem", "https://x.example.org/cb?key=-----BEGIN%20PRIVATE%20KEY-----%0AMIIEvQIBADANBgkq",
           "MIIEvQIBADANBgkq", "https://x.example.org/cb?"),
    secret("url_fragment", "https://x.example.org/cb#access_token=tok99Lm2&state=ok", "tok99Lm2",
           "https://x.example.org/cb#access_token=***&state=ok"),
    secret("url_nested", "GET https://proxy.example/fetch/https://u:hunter2@inner.example/x?k=v done", "hunter2",
           "https://proxy.example/fetch/https://***@inner.example/x?*** done"),
    secret("slack_webhook", "https://hooks.slack.com/services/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", "Xy7Zq9Wm2Lp4",
           "https://hooks.slack.com/services/T0A1B2C3D/B0A1B2C3D/***"),
    secret("slack_webhook_in_words", "hook hooks.slack.com/services/T0A1B2C3D/B0A1B2C3D/Xy7Zq9Wm2Lp4 gone", "Xy7Zq9Wm2Lp4",
           "hooks.slack.com/services/T0A1B2C3D/B0A1B2C3D/*** gone"),
    secret("telegram_url", "https://api.telegram.org/bot123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw/getMe",
           "AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw", "https://api.telegram.org/bot123456789:***/getMe"),
    # quoting and encodings
    secret("escaped_json", r'body={\"api_key\": \"Ej5sonK3y\", \"model\": \"gpt-4o\"}', "Ej5sonK3y",
           r'{\"api_key\": \"***\", \"model\": \"gpt-4o\"}'),
    secret("bytes_value", "{'password': b'By7esPw9', 'user': 'app'}", "By7esPw9", "{'password': b'***', 'user': 'app'}"),
    secret("header_tuples", "[('x-api-key', 'Tu9leKey4'), ('accept', 'application/json')]", "Tu9leKey4",
           "[('x-api-key', '***'), ('accept', 'application/json')]"),
    secret("digest_authorization", 'Authorization: Digest username="svc", realm="api", nonce="dcd98b7102dd2f0e8b11d0f6",'
           ' uri="/v1", response="6629fae49393a05397450978507c4ef1"', "6629fae49393a053", "Authorization: Digest "),
    secret("percent_encoded_name", "form api%5Fkey=Pe7cK3y9x&user=app", "Pe7cK3y9x", "api%5Fkey=***&user=app"),
    secret("percent_encoded_separator", "body password%3DPe7cPw9x%26user%3Dapp", "Pe7cPw9x", "password%3D***%26user%3Dapp"),
    secret("percent_encoded_json", "data=%7B%22client_secret%22%3A%20%22Pc7jsOnQ9%22%7D sent", "Pc7jsOnQ9",
           "%22client_secret%22%3A%20%22***%22%7D sent"),
    secret("cli_flag", "ran mysql --password Cl1Pw77x --host db", "Cl1Pw77x", "--password *** --host db"),
    secret("cli_flag_equals", "ran mysql --password=Cl1Pw77x --host db", "Cl1Pw77x", "--password=*** --host db"),
    secret("called_process_error", "Command '['pg_dump', '--password', 'Cl1Pw77x', 'app']' returned non-zero exit "
           "status 1.", "Cl1Pw77x", "'--password', '***', 'app'"),
    # key names ending in _key / -key, as the Azure services name theirs
    secret("azure_openai_key", "AZURE_OPENAI_KEY=3f1e9a7c5b2d4e6f8a0b1c2d3e4f5a6b", "3f1e9a7c5b2d", "AZURE_OPENAI_KEY=***"),
    secret("azure_search_admin_key", "AZURE_SEARCH_ADMIN_KEY=Xq7Lm2Vb9Rt4Kp8Zw3Yn", "Xq7Lm2Vb9Rt4", "AZURE_SEARCH_ADMIN_KEY=***"),
    secret("encryption_key", "encryption_key=Zm9vYmFyYmF6cXV4", "Zm9vYmFyYmF6", "encryption_key=***"),
    secret("master_key", "master_key: Mk3yQ9x2Lp7", "Mk3yQ9x2Lp7", "master_key: ***"),
    secret("functions_key", "x-functions-key: Fn7kQ2xLp9Wm", "Fn7kQ2xLp9Wm", "x-functions-key: ***"),
    secret("db_pass", "DB_PASS=Dp9xK2qLm", "Dp9xK2qLm", "DB_PASS=***"),
    # log lines of the libraries this package runs on
    secret("httpx_headers", "Headers({'host': 'api.example.com', 'x-api-key': 'Tu9leKey4', 'accept': '*/*'})",
           "Tu9leKey4", "'host': 'api.example.com', 'x-api-key': '***'"),
    secret("httpx_status", "Client error '401 Unauthorized' for url 'https://api.example.com/v1/items?access_token="
           "Ab12Cd34Ef56'", "Ab12Cd34Ef56", "for url 'https://api.example.com/v1/items?***'"),
    secret("httpx_proxy", "ProxyError: 407 Proxy Authentication Required for http://proxyuser:Pr0xyPw9@proxy.corp.example:3128",
           "Pr0xyPw9", "http://***@proxy.corp.example:3128"),
    secret("aiohttp_request_info", "RequestInfo(url=URL('https://svc.example.net/v1'), method='GET', headers=<CIMultiDictProxy("
           "'Host': 'svc.example.net', 'Authorization': 'Bearer Ai0hTtpT0k3n9', 'X-Api-Key': 'Ai0hTtpK3y'>)",
           ("Ai0hTtpT0k3n9", "Ai0hTtpK3y"), ("'Host': 'svc.example.net'", "'Authorization': 'Bearer ***'")),
    secret("aiohttp_basic_auth", "BasicAuth(login='svc', password='A1ohttpPw7', encoding='latin1')", "A1ohttpPw7",
           "BasicAuth(login='svc', password='***', encoding='latin1')"),
    secret("aiohttp_response_error", "ClientResponseError: 403, message='Forbidden', url='https://maps.example.com/api/geo"
           "?key=AIzaSyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQe'", "SyDaGmWKa4JsXZ", "url='https://maps.example.com/api/geo?***'"),
    secret("azure_connection_string", f"DefaultEndpointsProtocol=https;AccountName=acct;AccountKey={AZURE_KEY};"
           "EndpointSuffix=core.windows.net", AZURE_KEY[:20], "AccountName=acct;AccountKey=***;EndpointSuffix=core.windows.net"),
    secret("azure_service_bus", "Endpoint=sb://ns.servicebus.windows.net/;SharedAccessKeyName=RootManageSharedAccessKey;"
           "SharedAccessKey=Sb9xK2qLm7Vb4Rt8Zw3Yn1cD5eF0gH6jK2lM4nP8qR=", "Sb9xK2qLm7Vb4Rt8",
           "SharedAccessKeyName=RootManageSharedAccessKey;SharedAccessKey=***"),
    secret("azure_headers", "Request headers:\n    'api-key': 'Az0SearchAdm1nKey9'\n    'Accept': 'application/json'",
           "Az0SearchAdm1nKey9", "'api-key': '***'\n    'Accept': 'application/json'"),
    secret("azure_sas_url", "GET https://acct.blob.core.windows.net/models/m.onnx?sv=2023-11-03&sp=r&sig=Xy%2BsAsS1g%3D",
           "Xy%2BsAsS1g", "https://acct.blob.core.windows.net/models/m.onnx?***"),
    secret("pydantic_password", "1 validation error for Login\npassword\n  String should have at least 12 characters "
           "[type=string_too_short, input_value='Pyd4nticPw', input_type=str]", "Pyd4nticPw",
           ("password\n", "input_value='***', input_type=str]")),
    secret("pydantic_nested_key", "1 validation error for Settings\nazure.api_key\n  Input should be a valid string "
           "[type=string_type, input_value=b'Pyd4nticK3y', input_type=bytes]", "Pyd4nticK3y",
           ("azure.api_key\n", "input_value=b'***', input_type=bytes]")),
    secret("langgraph_node_error", "Error in node 'fetch' with config {'configurable': {'thread_id': 't1', "
           "'api_key': 'Lg7Xk29Qp'}}", "Lg7Xk29Qp", "'thread_id': 't1', 'api_key': '***'"),
    secret("langgraph_provider_error", "AuthenticationError(\"Error code: 401 - {'error': {'message': 'Incorrect API key "
           "provided: sk-proj-Q7xLm2Vb9Rt4Kp8Zw3Yn.', 'code': 'invalid_api_key'}}\")", "Q7xLm2Vb9Rt4Kp8Zw3Yn",
           "'code': 'invalid_api_key'"),
    secret("sqlite_uri", "sqlite3.OperationalError: unable to open database file:/data/app.db?mode=ro&password=Sq1tePw9",
           "Sq1tePw9", "mode=ro&password=***"),
    secret("sqlalchemy_url", "could not connect to postgresql+psycopg://app:Pg9xK2qLm@db.internal:5432/app",
           "Pg9xK2qLm", "postgresql+psycopg://***@db.internal:5432/app"),
]

# Ordinary text: prose, code, identifiers and URLs that hold no secret, each to come out as it went in.
ORDINARY = [
    "nothing secret here",
    "Explain basic arithmetic",
    "What is a basic income",
    "The bearer of this letter",
    "BASIC programming language",
    "(Basic HTTP auth)",
    "Signature: John Smith",
    "order 2024010112:processing_step_for_customer_abcdef",
    "sk-learning-rate-5",
    "use Bearer tokens or Basic authentication, never both; the bearer must renew it",
    "sk-learning-rate-schedule and sk-tree-depth-12 from the sk-learn docs",
    "max_tokens=4096 and token_count=12 with tokenizer=bpe",
    "risk-assessment-2024 and task-manager-beta",
    "task-force, task-skeleton, disk-space, mask_sk, desk-sk-lamp and risk_sk-model-v2",
    "build_sk-learn-pipeline-2024-release and job-sk-Short1",
    "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
    "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n-----END PUBLIC KEY-----",
    "Schlüssel gefunden: ✓, ключ",
    "hf_model_name, hf_model_name_v2_release_candidate_build, ghp_short, xoxb-1, AIzaShort and sk_live_x",
    "services/T1/B2/x on example.com, at 12:30:45, job 1234567:short, eyJ alone, eyJhbGciOiJub25lIn0.x",
    "session=abc and a cookie jar, line one\nline two\tcolumn",
    "commit 3f2a9c1d8e7b6a5f4e3d2c1b0a9f8e7d6c5b4a39 merged into main",
    "https://github.com/org/repo/commit/3f2a9c1d8e7b6a5f4e3d2c1b0a9f8e7d6c5b4a39",
    "request 1b4e28ba-2fa1-11d2-883f-0016d3cca427 took 12 ms",
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==",
    "loaded /home/app/.cache/models/sentence-transformers/all-MiniLM-L6-v2/model.safetensors",
    "C:\\Users\\app\\AppData\\Local\\vorl\\cache\\routes.json not found",
    "https://docs.example.com/guide/auth#bearer-tokens and https://example.com:8080/@team/page",
    "https://registry.npmjs.org/@scope/pkg and https://pypi.org/project/detect-secrets/1.5.0/",
    "GET https://api.example.com/v1/models/gpt-4o/deployments 200 OK",
    "def route(self, text: str) -> str:\n    return self.routes.get(text, 'general')",
    "for key in state.keys(): print(key, state[key])",
    "the secret to good soup is time; the password rules changed last week",
    "node 'retrieve' wrote keys ['messages', 'context'] at step 3",
    "Task call_model with path ('__pregel_pull', 'call_model') wrote to channel 'messages'",
    "HTTP Request: GET https://api.example.com/v1/models \"HTTP/1.1 200 OK\"",
    "1 validation error for Settings\nmodel_name\n  Input should be a valid string [type=string_type, input_value=42, "
    "input_type=int]",
    "sqlite3.OperationalError: no such table: checkpoints",
    "Command '['git', 'fetch', '--depth', '1', 'origin']' returned non-zero exit status 128.",
    "pass --api-key or set the variable, see --help",
    "sort_key=created_at partition_key=tenant output_key=answer memory_key=history route_key=billing",
    "object_key=images/a.png routing_key=events.created lm_output_key='route'",
    "Thread 7012345678 joined at 10:15:42, ids 1234567890:abcdefghijklmnopqrstuvwxyzabcdefghi",
    "AP6 meeting notes and APAC region, ACME corp, SK hynix, SG. Singapore",
    "ya29 and ya29. alone, npm_ alone, pypi-lookup, gsk_ alone, xai-grok model",
]


def _plugins():
    skipped = {"Base64HighEntropyString", "HexHighEntropyString", "IPPublicDetector"}
    return [plugin() for plugin in get_mapping_from_secret_type_to_class().values() if plugin.__name__ not in skipped]


PLUGINS = _plugins()
# The keyword detector reads a line by the rules of each kind of file it knows; a log line is any of them.
KEYWORD_RULES = list({id(rules): rules for rules in [*keyword.REGEX_BY_FILETYPE.values(),
                                                     keyword.QUOTES_REQUIRED_DENYLIST_REGEX_TO_GROUP]}.values())
MEANINGFUL_LENGTH = 4


def regex_findings(plugin, line):
    """The secrets a regular-expression plugin finds in a line: each match whole, and each group it captures
    but the provider's prefix some capture (GitHub's "ghp", GitLab's "glpat"), which stays."""
    valid = getattr(plugin, "is_formally_valid", lambda value: True)
    for regex in plugin.denylist:
        for match in regex.finditer(line):
            if not valid(match[0]):
                continue
            yield match[0]
            for group in range(1, (regex.groups or 0) + 1):
                prefix = match.start(group) == match.start() and 2 * len(match[group] or "") < len(match[0])
                if match[group] and not prefix:
                    yield match[group]


def findings(text):
    """(plugin name, secret) for every secret detect-secrets finds in a line of `text`."""
    found = set()
    for line in text.splitlines():
        for plugin in PLUGINS:
            name = type(plugin).__name__
            if isinstance(plugin, keyword.KeywordDetector):
                for rules in KEYWORD_RULES:
                    found.update((name, value) for value in plugin.analyze_string(line, rules))
            else:
                found.update((name, value) for value in regex_findings(plugin, line))
    return found


def leaks(text, redacted):
    """What of the secrets detect-secrets finds in `text` is left in `redacted`: a private key's body after
    its opening line (shown as it is or escaped), any other secret whole, and a keyword's value (which the
    detector reads to the line's end) by its first word."""
    left = []
    for plugin, value in findings(text):
        if len(value.strip()) < MEANINGFUL_LENGTH:
            continue  # a stray match ("b" of b'...'): any text holds it
        if plugin == "PrivateKeyDetector":
            shown = re.search(re.escape(value) + r"-----(?:\s|\\n)*[A-Za-z0-9+/=]", redacted)
        else:
            first_word = value.split()[0]
            shown = value in redacted or (
                plugin == "KeywordDetector" and len(first_word) >= MEANINGFUL_LENGTH and first_word in redacted)
        if shown:
            left.append(value)
    return left
