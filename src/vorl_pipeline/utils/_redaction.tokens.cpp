// Part of vorl_pipeline.utils._redaction: the generated tokens that are secrets by their shape alone,
// masked wherever they stand (in a sentence, a URL's path, a header).
#include "vorl_pipeline/utils/_redaction.parts.hpp"

namespace vorl::redaction {
namespace {
using std::string_view;

bool is_alnum_text(string_view text) {
    for (const unsigned char c : text) {
        if (!is_alnum(c)) {
            return false;
        }
    }
    return true;
}

bool is_digit_text(string_view text) {
    for (const unsigned char c : text) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

// A key that starts with its provider's prefix: after the prefix come at least `shortest_body` name
// characters, only letters and digits for `alnum_body` (so a name like "hf_model_name" is no key).
struct PrefixedKey {
    string_view prefix;
    size_t shortest_body;
    bool alnum_body;
};
constexpr PrefixedKey kPrefixedKeys[] = {
    {"sk-", 6, false},                                                                  // OpenAI, Anthropic
    {"ghp_", 20, true},     {"gho_", 20, true},     {"ghu_", 20, true},     {"ghs_", 20, true},
    {"ghr_", 20, true},     {"github_pat_", 20, false},                                 // GitHub
    {"glpat-", 20, false},                                                              // GitLab
    {"xoxb-", 10, false},   {"xoxp-", 10, false},   {"xoxa-", 10, false},   {"xoxr-", 10, false},
    {"xoxs-", 10, false},   {"xapp-", 10, false},                                       // Slack
    {"sk_live_", 16, false}, {"sk_test_", 16, false}, {"rk_live_", 16, false}, {"rk_test_", 16, false},  // Stripe
    {"AIza", 30, false},                                                                // Google
    {"hf_", 30, true},                                                                  // Hugging Face
};

// A key id glued to the end of a longer name ("node-sk-proj-...", "id_sk-..."), and the part of the name
// that may stay: the key starts just after a '-' or '_', and its body is long and holds a digit and an
// upper-case letter, as generated keys do and the words of compound names don't.
std::optional<string_view> glued_key_prefix(string_view name) {
    constexpr string_view kPrefix = "sk-";
    constexpr size_t kShortestGluedBody = 20;
    const size_t last_digit = name.find_last_of("0123456789");
    const size_t last_upper = name.find_last_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    if (last_digit == string_view::npos || last_upper == string_view::npos) {
        return std::nullopt;
    }
    for (size_t at = name.find(kPrefix, 1); at != string_view::npos; at = name.find(kPrefix, at + 1)) {
        const size_t body = at + kPrefix.size();
        if (body + kShortestGluedBody > name.size() || last_digit < body || last_upper < body) {
            return std::nullopt;  // later starts have shorter bodies
        }
        if (name[at - 1] == '-' || name[at - 1] == '_') {
            return name.substr(0, body);
        }
    }
    return std::nullopt;
}

// A provider key id, on its own or glued to a longer name, and the prefix of it that may stay.
std::optional<string_view> key_id_prefix(string_view name) {
    for (const PrefixedKey &key : kPrefixedKeys) {
        if (name.starts_with(key.prefix) && name.size() >= key.prefix.size() + key.shortest_body &&
            (!key.alnum_body || is_alnum_text(name.substr(key.prefix.size())))) {
            return name.substr(0, key.prefix.size());
        }
    }
    constexpr size_t kAwsKeyIdLength = 20;
    if ((name.starts_with("AKIA") || name.starts_with("ASIA")) && name.size() == kAwsKeyIdLength) {
        for (const unsigned char c : name) {
            if (!is_upper(c) && !is_digit(c)) {
                return std::nullopt;
            }
        }
        return name.substr(0, 4);
    }
    return glued_key_prefix(name);
}

// "eyJ<header>.eyJ<payload>.<signature>": a JSON web token (header and payload are JSON objects in
// base64url, which start "eyJ"), masked whole but for that start.
std::optional<size_t> mask_json_web_token(string_view text, size_t start, size_t end, std::string &out) {
    constexpr string_view kJsonObject = "eyJ";
    constexpr size_t kShortestPart = 10;
    if (end - start < kShortestPart || !text.substr(start).starts_with(kJsonObject) || end >= text.size() ||
        text[end] != '.' || !text.substr(end + 1).starts_with(kJsonObject)) {
        return std::nullopt;
    }
    const size_t payload_end = name_run_end(text, end + 1);
    if (payload_end - (end + 1) < kShortestPart || payload_end >= text.size() || text[payload_end] != '.') {
        return std::nullopt;
    }
    out.append(kJsonObject);
    out.append(kMask);
    return name_run_end(text, payload_end + 1);  // an unsigned token ends at that '.'
}

// "<bot id>:<secret>", after "bot" in a Bot API address: a chat bot's token, its id kept.
std::optional<size_t> mask_bot_token(string_view text, size_t start, size_t end, std::string &out) {
    constexpr size_t kShortestId = 6;
    constexpr size_t kShortestSecret = 30;
    const string_view name = text.substr(start, end - start);
    const string_view id = name.starts_with("bot") ? name.substr(3) : name;
    if (id.size() < kShortestId || end >= text.size() || text[end] != ':' || !is_digit_text(id)) {
        return std::nullopt;
    }
    const size_t secret_end = name_run_end(text, end + 1);
    if (secret_end - (end + 1) < kShortestSecret) {
        return std::nullopt;
    }
    out.append(name);
    out += ':';
    out.append(kMask);
    return secret_end;
}

// "hooks.slack.com/services/T<team>/B<channel>/<secret>": an incoming webhook, its secret masked and the
// ids kept.
std::optional<size_t> mask_webhook_secret(string_view text, size_t start, size_t end, std::string &out) {
    if (text.substr(start, end - start) != "services" || !ends_with_ignoring_case(text, start, "hooks.slack.com/")) {
        return std::nullopt;
    }
    size_t k = end;
    for (const char id_start : {'T', 'B'}) {
        if (k + 1 >= text.size() || text[k] != '/' || text[k + 1] != id_start) {
            return std::nullopt;
        }
        k = name_run_end(text, k + 1);
    }
    if (k + 1 >= text.size() || text[k] != '/' || !is_name_char(text[k + 1])) {
        return std::nullopt;
    }
    out.append(text.substr(start, k + 1 - start));
    out.append(kMask);
    return name_run_end(text, k + 1);
}

}  // namespace

std::optional<size_t> mask_token(string_view text, size_t start, size_t end, std::string &out) {
    if (const std::optional<string_view> prefix = key_id_prefix(text.substr(start, end - start))) {
        out.append(*prefix);
        out.append(kMask);
        return end;
    }
    if (const std::optional<size_t> next = mask_json_web_token(text, start, end, out)) {
        return next;
    }
    if (const std::optional<size_t> next = mask_bot_token(text, start, end, out)) {
        return next;
    }
    return mask_webhook_secret(text, start, end, out);
}

}  // namespace vorl::redaction
