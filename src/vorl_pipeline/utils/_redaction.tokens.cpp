// Part of vorl_pipeline.utils._redaction: the generated tokens that are secrets by their shape alone,
// masked wherever they stand (in a sentence, a URL's path, a header).
#include "vorl_pipeline/utils/_redaction.parts.hpp"

#include <array>

namespace vorl::redaction {
namespace {
using std::string_view;

bool is_digit_text(string_view text) {
    for (const unsigned char c : text) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

// How a JSON web token's header and payload start: a JSON object in base64url.
constexpr string_view kJsonObject = "eyJ";

bool is_lower_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_upper_or_digit(unsigned char c) { return is_upper(c) || is_digit(c); }

// What follows a provider's prefix in its keys: name characters to the end of the name (`name`), or to it
// with a digit, an upper-case and a lower-case letter among them as generated keys have and the words of
// compound names don't (`generated`); or a run of letters and digits (`alnum`), of lower-case hex digits
// (`hex`) or of upper-case letters and digits (`upper`) that no other letter or digit follows, after
// which the rest of the name is scanned on.
enum class Body { name, generated, alnum, hex, upper };

// A provider's key: its prefix, then a body of `shortest_body` to `longest_body` characters.
struct PrefixedKey {
    string_view prefix;
    Body body;
    size_t shortest_body;
    size_t longest_body = string_view::npos;
};
constexpr PrefixedKey kPrefixedKeys[] = {
    {"sk-proj-", Body::name, 6},   {"sk-ant-", Body::name, 6},    {"sk-svcacct-", Body::name, 6},
    {"sk-admin-", Body::name, 6},  {"sk-", Body::generated, 20},                           // OpenAI, Anthropic
    {"ghp_", Body::alnum, 20},     {"gho_", Body::alnum, 20},     {"ghu_", Body::alnum, 20},
    {"ghs_", Body::alnum, 20},     {"ghr_", Body::alnum, 20},     {"github_pat_", Body::name, 20},  // GitHub
    {"glpat-", Body::name, 20},    {"gldt-", Body::name, 20},     {"glft-", Body::name, 20},
    {"glsoat-", Body::name, 20},   {"glrt-", Body::name, 20},     {"glcbt-", Body::name, 20},
    {"glimt-", Body::name, 20},    {"glptt-", Body::name, 20},    {"glagent-", Body::name, 20},
    {"gloas-", Body::name, 20},    {"GR1348941", Body::name, 20},                          // GitLab
    {"xoxb-", Body::name, 10},     {"xoxp-", Body::name, 10},     {"xoxa-", Body::name, 10},
    {"xoxo-", Body::name, 10},     {"xoxr-", Body::name, 10},     {"xoxs-", Body::name, 10},
    {"xapp-", Body::name, 10},                                                             // Slack
    {"sk_live_", Body::name, 16},  {"sk_test_", Body::name, 16},  {"rk_live_", Body::name, 16},
    {"rk_test_", Body::name, 16},                                                          // Stripe
    {"AIza", Body::name, 30},                                                              // Google
    {"hf_", Body::alnum, 30},                                                              // Hugging Face
    {"npm_", Body::alnum, 30},                                                             // npm
    {"pypi-", Body::name, 60},                                                             // PyPI
    {"gsk_", Body::alnum, 40},                                                             // Groq
    {"xai-", Body::alnum, 60},                                                             // xAI
    {"sq0csp-", Body::name, 40},   {"sq0atp-", Body::name, 20},                            // Square
    {"AKC", Body::alnum, 40},      {"AP", Body::generated, 40},                            // Artifactory
    {"AC", Body::hex, 32, 32},     {"SK", Body::hex, 32, 32},                              // Twilio
    {"AKIA", Body::upper, 16, 16}, {"ASIA", Body::upper, 16, 16},                          // AWS
};

// The classes of characters a name holds from some offset on: where the last of each stands.
struct LastOfEach {
    size_t digit = string_view::npos;
    size_t upper = string_view::npos;
    size_t lower = string_view::npos;

    explicit LastOfEach(string_view name) {
        for (size_t k = 0; k < name.size(); ++k) {
            const unsigned char c = name[k];
            if (is_digit(c)) {
                digit = k;
            } else if (is_upper(c)) {
                upper = k;
            } else if (is_lower(c)) {
                lower = k;
            }
        }
    }

    bool all_from(size_t at) const {
        return digit != string_view::npos && upper != string_view::npos && lower != string_view::npos &&
               digit >= at && upper >= at && lower >= at;
    }
};

// The end of the key `key` whose prefix starts at name[at], or nothing when none stands there.
std::optional<size_t> key_end(string_view name, size_t at, const PrefixedKey &key, const LastOfEach &classes) {
    if (!name.substr(at).starts_with(key.prefix)) {
        return std::nullopt;
    }
    const size_t body = at + key.prefix.size();
    size_t end = name.size();
    if (key.body == Body::generated && !classes.all_from(body)) {
        return std::nullopt;
    }
    if (key.body == Body::alnum || key.body == Body::hex || key.body == Body::upper) {
        auto belongs = [&](unsigned char c) {
            return key.body == Body::alnum ? is_alnum(c)
                   : key.body == Body::hex ? is_lower_hex(c)
                                           : is_upper_or_digit(c);
        };
        end = body;
        while (end < name.size() && belongs(name[end])) {
            ++end;
        }
        if (end < name.size() && is_alnum(name[end])) {
            return std::nullopt;
        }
    }
    const size_t length = end - body;
    if (length < key.shortest_body || length > key.longest_body) {
        return std::nullopt;
    }
    return end;
}

// A provider key at name[at]: where it ends and how much of it may stay (its prefix). Glued to a longer name
// ("node-sk-proj-...", "token_ghp_..._rejected"), an OpenAI or Anthropic key counts only with a generated body.
struct KeyAt {
    size_t kept;
    size_t end;
};

// Whether some provider's prefix starts with the character `c`.
constexpr auto kStartsPrefix = [] {
    std::array<bool, 256> starts{};
    for (const PrefixedKey &key : kPrefixedKeys) {
        starts[static_cast<unsigned char>(key.prefix[0])] = true;
    }
    return starts;
}();

std::optional<KeyAt> key_at(string_view name, size_t at, const LastOfEach &classes) {
    if (!kStartsPrefix[static_cast<unsigned char>(name[at])]) {
        return std::nullopt;
    }
    for (const PrefixedKey &key : kPrefixedKeys) {
        if (key.prefix[0] != name[at] || (at > 0 && key.prefix.starts_with("sk-") && key.body != Body::generated)) {
            continue;
        }
        if (const std::optional<size_t> end = key_end(name, at, key, classes)) {
            return KeyAt{at + (key.prefix.starts_with("sk-") ? 3 : key.prefix.size()), *end};
        }
    }
    return std::nullopt;
}

// "eyJ<header>.eyJ<payload>.<signature>" from text[start, end): a JSON web token (header and payload are
// JSON objects in base64url, which start "eyJ"). Answers where it ends.
std::optional<size_t> json_web_token_end(string_view text, size_t start, size_t end) {
    constexpr size_t kShortestPart = 10;
    if (end - start < kShortestPart || !text.substr(start).starts_with(kJsonObject) || end >= text.size() ||
        text[end] != '.' || !text.substr(end + 1).starts_with(kJsonObject)) {
        return std::nullopt;
    }
    const size_t payload_end = name_run_end(text, end + 1);
    if (payload_end - (end + 1) < kShortestPart || payload_end >= text.size() || text[payload_end] != '.') {
        return std::nullopt;
    }
    return name_run_end(text, payload_end + 1);  // an unsigned token ends at that '.'
}

// "<bot id>:<secret>": a chat bot's token, its id kept. After "bot" (as a Bot API address writes it) any long
// secret counts; elsewhere only a generated one, so that "order 2024010112:processing_step_for_..." is none.
std::optional<size_t> mask_bot_token(string_view text, size_t start, size_t end, std::string &out) {
    constexpr size_t kShortestId = 6;
    constexpr size_t kShortestSecret = 30;
    const string_view name = text.substr(start, end - start);
    const bool after_bot = name.starts_with("bot");
    const string_view id = after_bot ? name.substr(3) : name;
    if (id.size() < kShortestId || end >= text.size() || text[end] != ':' || !is_digit_text(id)) {
        return std::nullopt;
    }
    const size_t secret_end = name_run_end(text, end + 1);
    const string_view secret = text.substr(end + 1, secret_end - (end + 1));
    if (secret.size() < kShortestSecret || (!after_bot && !LastOfEach(secret).all_from(0))) {
        return std::nullopt;
    }
    out.append(name);
    out += ':';
    out.append(kMask);
    return secret_end;
}

// Keys written as parts joined by '.': SendGrid's "SG.<id>.<secret>", Google's OAuth access tokens
// "ya29.<token>", Discord's bot tokens "<user id>.<time>.<secret>". Masked but for the provider's prefix.
std::optional<size_t> mask_dotted_key(string_view text, size_t start, size_t end, std::string &out) {
    if (end >= text.size() || text[end] != '.') {
        return std::nullopt;
    }
    const string_view name = text.substr(start, end - start);
    const size_t second = name_run_end(text, end + 1);
    const size_t second_length = second - (end + 1);
    const bool has_third = second < text.size() && text[second] == '.';
    const size_t third = has_third ? name_run_end(text, second + 1) : second;
    const size_t third_length = has_third ? third - (second + 1) : 0;
    if (name == "SG" && second_length >= 20 && third_length >= 40) {
        out.append("SG.");
        out.append(kMask);
        return third;
    }
    constexpr size_t kShortestGoogleToken = 20;
    if (name == "ya29") {
        size_t k = end + 1;
        while (k < text.size() && (is_name_char(text[k]) || text[k] == '.')) {
            ++k;
        }
        if (k - (end + 1) < kShortestGoogleToken) {
            return std::nullopt;
        }
        out.append("ya29.");
        out.append(kMask);
        return k;
    }
    const bool discord_id =
        name.size() >= 24 && name.size() <= 26 && (name[0] == 'M' || name[0] == 'N' || name[0] == 'O');
    if (discord_id && second_length == 6 && third_length >= 27) {
        out.append(kMask);
        return third;
    }
    return std::nullopt;
}

// "<32 lower-case letters and digits>-us<data centre>": a Mailchimp key, its data centre kept.
std::optional<size_t> mask_mailchimp_key(string_view name, std::string &out) {
    constexpr size_t kKeyLength = 32;
    if (name.size() < kKeyLength + 4 || name.size() > kKeyLength + 5 || name.substr(kKeyLength, 3) != "-us" ||
        !is_digit_text(name.substr(kKeyLength + 3))) {
        return std::nullopt;
    }
    for (const unsigned char c : name.substr(0, kKeyLength)) {
        if (!is_lower(c) && !is_digit(c)) {
            return std::nullopt;
        }
    }
    out.append(kMask);
    out.append(name.substr(kKeyLength));
    return name.size();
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
    const string_view name = text.substr(start, end - start);
    const LastOfEach classes(name);
    // a key at the name's start, or glued to a longer name after a '-' or '_'
    for (size_t at = 0; at < name.size(); ++at) {
        if (at > 0 && name[at - 1] != '-' && name[at - 1] != '_') {
            continue;
        }
        if (const std::optional<KeyAt> key = key_at(name, at, classes)) {
            out.append(name.substr(0, key->kept));
            out.append(kMask);
            return start + key->end;
        }
        if (const std::optional<size_t> next = json_web_token_end(text, start + at, end)) {
            out.append(name.substr(0, at));
            out.append(kJsonObject);  // masked whole but for that start
            out.append(kMask);
            return next;
        }
    }
    if (const std::optional<size_t> next = mask_mailchimp_key(name, out)) {
        return start + *next;
    }
    if (const std::optional<size_t> next = mask_dotted_key(text, start, end, out)) {
        return next;
    }
    if (const std::optional<size_t> next = mask_bot_token(text, start, end, out)) {
        return next;
    }
    return mask_webhook_secret(text, start, end, out);
}

}  // namespace vorl::redaction
