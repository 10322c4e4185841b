// Secret masking: a hand-written scanner that reads a text's UTF-8 bytes once, left to right. Every
// rule starts at the beginning of a name (a run of letters, digits, '_' and '-') and looks ahead a
// bounded way or to the end of the value it masks, so no byte is read more than a few times. In a URL
// the user info and the query are masked and the path is scanned by the same rules as any text.
#include "vorl_pipeline/utils/redaction.hpp"
#include "vorl_pipeline/utils/_redaction.parts.hpp"

#include <algorithm>

namespace vorl::redaction {

bool ends_with_ignoring_case(std::string_view text, size_t end, std::string_view suffix) {
    if (end < suffix.size()) {
        return false;
    }
    for (size_t k = 0; k < suffix.size(); ++k) {
        if (to_lower(text[end - suffix.size() + k]) != suffix[k]) {
            return false;
        }
    }
    return true;
}

size_t name_run_end(std::string_view text, size_t at) {
    while (at < text.size() && is_name_char(text[at])) {
        ++at;
    }
    return at;
}

}  // namespace vorl::redaction

namespace {
namespace py = pybind11;
using std::string_view;
using namespace vorl::redaction;

constexpr string_view kTruncated = " ... (truncated)";
constexpr size_t kScannedBytes = static_cast<size_t>(vorl::redaction::kScannedLength);
constexpr size_t kLongestPemLabel = 64;
constexpr size_t kNowhere = string_view::npos;

// What is scanned: a message (a URL in it has its whole query masked; line breaks and tabs stay), a
// message shown through its repr (which escapes control characters itself), or a URL (each query value
// masked, the parameter names kept; every control character escaped).
enum class TextKind { message, repr_message, url };

// Ends an address or query string as messages quote them.
bool ends_url_part(unsigned char c) { return is_space(c) || is_quote(c) || c == '<' || c == '>' || c == '`'; }
// Ends an unquoted secret value.
bool ends_value(unsigned char c) { return is_space(c) || is_quote(c) || c == ',' || c == ';' || c == '&' || c == '}'; }
// Ends a segment of a URL's path.
bool ends_path_segment(unsigned char c) { return c == '/' || c == '?' || c == '#'; }
// A character of an authorization credential (RFC 7235 token68).
bool is_credential_char(unsigned char c) {
    return is_alnum(c) || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=' || c == '-';
}

bool starts_with(string_view text, size_t at, string_view prefix) { return text.substr(at).starts_with(prefix); }

bool is_hex_digit(unsigned char c) { return is_digit(c) || (to_lower(c) >= 'a' && to_lower(c) <= 'f'); }

// At a percent-encoded byte ("%5F"): the byte, or nothing.
std::optional<char> percent_encoded_at(string_view text, size_t at) {
    if (at + 2 >= text.size() || text[at] != '%' || !is_hex_digit(text[at + 1]) || !is_hex_digit(text[at + 2])) {
        return std::nullopt;
    }
    auto value = [](unsigned char c) { return is_digit(c) ? c - '0' : to_lower(c) - 'a' + 10; };
    return static_cast<char>(value(text[at + 1]) * 16 + value(text[at + 2]));
}

// A name character written percent-encoded inside a name ("api%5Fkey"): '_' or '-'.
bool is_encoded_name_char_at(string_view text, size_t at) {
    const std::optional<char> c = percent_encoded_at(text, at);
    return c == '_' || c == '-';
}

bool equals_ignoring_case(string_view name, string_view word) {
    return name.size() == word.size() && ends_with_ignoring_case(name, name.size(), word);
}

// A name as lower-case words joined by '_': '-' is read as '_' and a change from a lower-case letter or
// a digit to an upper-case one ("apiKey") as a word break.
std::string normalized_name(string_view name) {
    std::string words;
    words.reserve(name.size() + 8);
    for (size_t k = 0; k < name.size(); ++k) {
        const unsigned char c = name[k];
        if (is_encoded_name_char_at(name, k)) {
            words += '_';
            k += 2;
            continue;
        }
        if (k > 0 && is_upper(c) && (is_lower(name[k - 1]) || is_digit(name[k - 1]))) {
            words += '_';
        }
        words += c == '-' ? '_' : to_lower(c);
    }
    return words;
}

// The ends of key names whose values are secrets: anywhere as the name's end, as a whole word (alone or
// after '_'), or as a last word after another one ("encryption_key", "db_pass").
enum class Match { ending, word, last_word };
struct SecretName {
    string_view ending;
    Match match;
};
constexpr SecretName kSecretNames[] = {
    {"password", Match::ending},         {"passwd", Match::ending},         {"pwd", Match::word},
    {"passphrase", Match::ending},       {"secret", Match::ending},         {"token", Match::ending},
    {"apikey", Match::ending},           {"authkey", Match::ending},        {"servicekey", Match::ending},
    {"privkey", Match::ending},          {"privatekey", Match::ending},     {"clientkey", Match::ending},
    {"dbkey", Match::ending},            {"dbpass", Match::ending},         {"keypass", Match::ending},
    {"credential", Match::ending},       {"credentials", Match::ending},    {"signature", Match::ending},
    {"sig", Match::word},                {"authorization", Match::ending},  {"cookie", Match::ending},
    {"key", Match::last_word},           {"pass", Match::last_word},
};

// Words before "_key" that name a key of data, not a credential.
constexpr string_view kDataKeyWords[] = {"cache",  "foreign",   "id",    "input",   "map", "memory", "object",
                                         "output", "partition", "route", "routing", "row", "sort",   "state"};

// Whether `words`, a normalized name ending "_key", names a key of data.
bool names_data_key(string_view words) {
    constexpr string_view kKeyWord = "_key";
    const string_view before = words.substr(0, words.size() - kKeyWord.size());
    const size_t word = before.rfind('_');
    const string_view last = word == string_view::npos ? before : before.substr(word + 1);
    for (const string_view data : kDataKeyWords) {
        if (last == data) {
            return true;
        }
    }
    return false;
}

bool names_secret_key(string_view name) {
    const std::string words = normalized_name(name);
    for (const SecretName &secret : kSecretNames) {
        if (!words.ends_with(secret.ending)) {
            continue;
        }
        const size_t start = words.size() - secret.ending.size();
        const bool after_word = start > 0 && words[start - 1] == '_' && words.find_first_not_of('_') < start - 1;
        if (secret.match == Match::ending || (secret.match == Match::word && (start == 0 || words[start - 1] == '_')) ||
            (secret.match == Match::last_word && after_word && !(secret.ending == "key" && names_data_key(words)))) {
            return true;
        }
    }
    return false;
}

// A key whose name may also be a plain word ("Signature: John Smith") holds a secret only in a value shaped
// like a credential.
bool needs_credential_shape(string_view name) {
    const std::string words = normalized_name(name);
    return words.ends_with("signature") || words == "sig" || words.ends_with("_sig");
}

// Whether `value` looks generated, as credentials are and words are not: at least 8 characters of a token68
// credential (or percent-encoded ones), with a letter and a digit among them or '=' padding at the end.
bool is_credential_shaped(string_view value) {
    constexpr size_t kShortestCredential = 8;
    bool letter = false;
    bool digit = false;
    for (const unsigned char c : value) {
        if (!is_credential_char(c) && c != '%') {
            return false;
        }
        letter = letter || is_alpha(c);
        digit = digit || is_digit(c);
    }
    return value.size() >= kShortestCredential && ((letter && digit) || value.ends_with('='));
}

// Whether the name at text[start, end) names a secret, alone or as the end of "API key (provided)".
bool names_secret(string_view text, size_t start, size_t end) {
    const string_view name = text.substr(start, end - start);
    return names_secret_key(name) || (equals_ignoring_case(name, "key") && ends_with_ignoring_case(text, start, "api ")) ||
           (equals_ignoring_case(name, "provided") && ends_with_ignoring_case(text, start, "api key "));
}

// The length of a quote at `at` as texts write one: plain, escaped inside a string literal (\"), or
// percent-encoded (%22); 0 when none stands there.
size_t quote_length_at(string_view text, size_t at) {
    if (at >= text.size()) {
        return 0;
    }
    if (is_quote(text[at])) {
        return 1;
    }
    if (text[at] == '\\' && at + 1 < text.size() && is_quote(text[at + 1])) {
        return 2;
    }
    const std::optional<char> c = percent_encoded_at(text, at);
    return c && is_quote(*c) ? 3 : 0;
}

// The end of the spaces (plain or percent-encoded) starting at `at`.
size_t spaces_end(string_view text, size_t at) {
    while (at < text.size()) {
        if (is_space(text[at])) {
            ++at;
        } else if (percent_encoded_at(text, at) == ' ') {
            at += 3;
        } else {
            break;
        }
    }
    return at;
}

// Whether the quoted name starting at `name_start` opens a tuple: "('x-api-key', 'value')".
bool opens_tuple(string_view text, size_t name_start, char quote) {
    if (name_start < 2 || text[name_start - 1] != quote) {
        return false;
    }
    size_t k = name_start - 1;
    while (k > 0 && text[k - 1] == ' ') {
        --k;
    }
    return k > 0 && text[k - 1] == '(';
}

// What joins a key to its value: an optional closing quote, ':' or '=' between spaces (any of them
// percent-encoded), an optional opening quote (after a string prefix such as Python's b'...'), then the
// value runs to the matching quote; or the comma between a quoted name and its quoted value in a tuple.
struct Separator {
    size_t end;
    string_view quote;     // what closes a quoted value; empty for an unquoted one
    bool percent_encoded;  // in a percent-encoded text, whose '&' and ',' are encoded too
};

std::optional<Separator> separator_at(string_view text, size_t name_start, size_t at) {
    const size_t n = text.size();
    const size_t closing = quote_length_at(text, at);
    size_t k = spaces_end(text, at + closing);
    bool percent_encoded = false;
    bool tuple = false;
    if (k < n && (text[k] == ':' || text[k] == '=')) {
        ++k;
    } else if (const std::optional<char> c = percent_encoded_at(text, k); c == ':' || c == '=') {
        k += 3;
        percent_encoded = true;
    } else if (closing == 1 && k < n && text[k] == ',' && opens_tuple(text, name_start, text[at])) {
        ++k;
        tuple = true;
    } else {
        return std::nullopt;
    }
    k = spaces_end(text, k);
    constexpr string_view kStringPrefixes = "bBrRuU";
    size_t value = k;
    while (value < n && value - k < 2 && kStringPrefixes.find(text[value]) != string_view::npos) {
        ++value;
    }
    const size_t opening = quote_length_at(text, value);
    if (!opening) {
        return tuple ? std::nullopt : std::optional<Separator>(Separator{k, {}, percent_encoded});
    }
    return Separator{value + opening, text.substr(value, opening), percent_encoded || opening == 3};
}

// The end of a name starting at `start`, percent-encoded '_' and '-' included; a PEM block's opening line
// inside it starts a new name.
size_t name_end(string_view text, size_t start) {
    size_t k = start + 1;
    while (k < text.size()) {
        if (is_encoded_name_char_at(text, k)) {
            k += 3;
        } else if (is_name_char(text[k]) && !(text[k] == '-' && starts_with(text, k, "-----BEGIN "))) {
            ++k;
        } else {
            break;
        }
    }
    return k;
}

// At "-----BEGIN ... PRIVATE KEY-----": the opening line kept and the key masked up to its closing
// line (to the end of a text cut before it). Answers where scanning goes on, or nothing.
std::optional<size_t> mask_private_key(string_view text, size_t at, std::string &out) {
    constexpr string_view kBegin = "-----BEGIN ";
    constexpr string_view kDashes = "-----";
    const size_t label = at + kBegin.size();
    const size_t label_length = text.substr(label, kLongestPemLabel + kDashes.size()).find(kDashes);
    const string_view label_text = text.substr(label, label_length == string_view::npos ? 0 : label_length);
    if (label_length == string_view::npos ||
        !(label_text.ends_with("PRIVATE KEY") || label_text.ends_with("PRIVATE KEY BLOCK"))) {
        return std::nullopt;
    }
    const size_t body = label + label_length + kDashes.size();
    out.append(text.substr(at, body - at));
    out.append(kMask);
    const size_t closing = text.find("-----END ", body);
    return closing == string_view::npos ? text.size() : closing;
}

void mask_query_values(string_view query, std::string &out) {
    size_t start = 0;
    while (true) {
        const size_t amp = query.find('&', start);
        const string_view parameter = query.substr(start, amp == string_view::npos ? string_view::npos : amp - start);
        const size_t equals = parameter.find('=');
        if (equals != string_view::npos && equals + 1 < parameter.size()) {
            out.append(parameter.substr(0, equals + 1));
            out.append(kMask);
        } else {
            out.append(parameter);
        }
        if (amp == string_view::npos) {
            return;
        }
        out += '&';
        start = amp + 1;
    }
}

// "Bearer <credential>" / "Basic <credential>": the credential masked, where one stands. Answers where
// scanning goes on.
std::optional<size_t> mask_auth_credential(string_view text, size_t start, size_t end, std::string &out) {
    const string_view name = text.substr(start, end - start);
    if (!equals_ignoring_case(name, "bearer") && !equals_ignoring_case(name, "basic")) {
        return std::nullopt;
    }
    size_t credential = end;
    while (credential < text.size() && is_space(text[credential])) {
        ++credential;
    }
    size_t k = credential;
    while (k < text.size() && is_credential_char(text[k])) {
        ++k;
    }
    if (credential == end || !is_credential_shaped(text.substr(credential, k - credential))) {
        return std::nullopt;  // "basic arithmetic", "the bearer of this letter"
    }
    out.append(text.substr(start, credential - start));
    out.append(kMask);
    return k;
}

// A control character as Python writes it in a text's repr: \n, \r, \t or \xNN.
void append_escape(unsigned char c, std::string &out) {
    constexpr string_view kHex = "0123456789abcdef";
    switch (c) {
    case '\n': out.append("\\n"); break;
    case '\r': out.append("\\r"); break;
    case '\t': out.append("\\t"); break;
    default:
        out.append("\\x");
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
}

// `text` with its control characters (C0, DEL and, as UTF-8, C1) escaped, so that outside text can
// neither drive the terminal that shows the log nor start a line of its own; a message keeps its line
// breaks and tabs, as error texts and tracebacks hold them.
std::string with_controls_escaped(std::string text, TextKind kind) {
    if (kind == TextKind::repr_message) {
        return text;
    }
    auto is_control_at = [&](size_t k) {
        const unsigned char c = text[k];
        if (c == 0xC2) {  // U+0080 to U+009F
            const unsigned char next = k + 1 < text.size() ? text[k + 1] : 0;
            return next >= 0x80 && next <= 0x9F;
        }
        return (c < 0x20 || c == 0x7F) && !(kind == TextKind::message && (c == '\n' || c == '\t'));
    };
    size_t k = 0;
    while (k < text.size() && !is_control_at(k)) {
        ++k;
    }
    if (k == text.size()) {
        return text;
    }
    std::string out(text, 0, k);
    out.reserve(text.size() + 16);
    for (; k < text.size(); ++k) {
        if (!is_control_at(k)) {
            out += text[k];
            continue;
        }
        if (static_cast<unsigned char>(text[k]) == 0xC2) {
            ++k;  // written as the code point it encodes
        }
        append_escape(static_cast<unsigned char>(text[k]), out);
    }
    return out;
}

// One pass over a text, writing it with its secrets masked.
class Scanner {
public:
    Scanner(string_view text, TextKind kind) : text_(text), kind_(kind) { out_.reserve(text.size()); }

    std::string run() && {
        size_t k = 0;
        while (k < text_.size()) {
            if (k >= path_end_) {  // the path of a URL ended here, or a value ran past its end
                const bool query = k == path_end_ && text_[k] == '?';
                path_end_ = kNowhere;
                if (query) {
                    k = mask_query(k);
                    continue;
                }
            }
            if (percent_encoded_at(text_, k)) {  // an encoded byte is no part of the name after it
                out_.append(text_.substr(k, 3));
                k += 3;
                continue;
            }
            if (!is_name_char(text_[k])) {
                if (text_[k] == '\n') {
                    note_line(k + 1);
                }
                out_ += text_[k++];
                continue;
            }
            if (starts_with(text_, k, "-----BEGIN ")) {
                if (const std::optional<size_t> next = mask_private_key(text_, k, out_)) {
                    k = *next;
                    continue;
                }
            }
            k = from_name(k, name_end(text_, k));
        }
        return std::move(out_);
    }

private:
    // Handles the name at text[start, end) and what follows it; answers where scanning goes on.
    size_t from_name(size_t start, size_t end) {
        const string_view name = text_.substr(start, end - start);
        if (starts_with(text_, end, "://")) {
            out_.append(name);
            out_.append("://");
            return mask_url(end + 3);
        }
        if (const std::optional<size_t> next = mask_token(text_, start, end, out_)) {
            return *next;
        }
        if (const std::optional<size_t> next = mask_auth_credential(text_, start, end, out_)) {
            return *next;
        }
        if (const std::optional<size_t> next = mask_option_value(start, end)) {
            return *next;
        }
        const bool echoed_secret = name == "input_value" && start >= echo_start_ && start < echo_end_;
        const std::optional<Separator> separator = separator_at(text_, start, end);
        if (separator && (echoed_secret || names_secret(text_, start, end)) &&
            (!needs_credential_shape(name) || is_credential_shaped(value_at(*separator)))) {
            out_.append(text_.substr(start, separator->end - start));
            const std::string words = normalized_name(name);
            if (words.ends_with("cookie")) {
                return mask_cookies(*separator);
            }
            return mask_value(*separator, words.ends_with("authorization"));
        }
        out_.append(name);
        return end;
    }

    // "--password VALUE" as a command line writes it, or "'--password', 'VALUE'" as the text of a failed
    // command lists it: the value masked. A bare value that is a lower-case word ("--api-key or ...") or
    // another option is none.
    std::optional<size_t> mask_option_value(size_t start, size_t end) {
        const size_t n = text_.size();
        if (!starts_with(text_, start, "--") || end >= n || !names_secret_key(text_.substr(start, end - start))) {
            return std::nullopt;
        }
        const char quote = text_[end];
        const bool listed = is_quote(quote) && start > 0 && text_[start - 1] == quote &&
                            starts_with(text_, end + 1, ", ") && end + 3 < n && text_[end + 3] == quote;
        if (!listed && text_[end] != ' ') {
            return std::nullopt;
        }
        const Separator separator{listed ? end + 4 : end + 1, listed ? text_.substr(end, 1) : string_view{}, false};
        const string_view value = value_at(separator);
        auto is_word = [](string_view word) {
            return std::all_of(word.begin(), word.end(), [](unsigned char c) { return is_lower(c); });
        };
        if (value.empty() || (!listed && (value.starts_with('-') || is_word(value)))) {
            return std::nullopt;
        }
        out_.append(text_.substr(start, separator.end - start));
        out_.append(kMask);
        return separator.end + value.size();
    }

    // At the start of a line: a validation error's location line naming a secret field ("password",
    // "settings.api_key") makes the next line, where the error echoes the input as `input_value=...`,
    // [echo_start_, echo_end_).
    void note_line(size_t at) {
        constexpr size_t kLongestLocation = 256;
        const size_t n = text_.size();
        size_t k = at;
        while (k < n && k - at <= kLongestLocation && (is_name_char(text_[k]) || text_[k] == '.')) {
            ++k;
        }
        if (k == at || k >= n || text_[k] != '\n') {
            return;
        }
        const size_t dot = text_.substr(at, k - at).rfind('.');
        const size_t field = dot == string_view::npos ? at : at + dot + 1;
        if (!names_secret_key(text_.substr(field, k - field))) {
            return;
        }
        echo_start_ = k + 1;
        const size_t line_end = text_.find('\n', echo_start_);
        echo_end_ = line_end == string_view::npos ? n : line_end;
    }

    // After a scheme's "://" at `at`: the user info masked; the address is scanned on as any text (it may
    // hold parameters: "host:1433;password=..."), and so is the path up to `path_end_`, where the query
    // (masked) or the fragment (scanned) starts.
    size_t mask_url(size_t at) {
        size_t address = at;
        if (const size_t user_info_end = user_info_end_at(at); user_info_end != kNowhere) {
            out_.append(kMask);
            out_ += '@';
            address = user_info_end + 1;
        }
        // A URL inside the path of another ends where that one does: its path end is known already.
        if (path_end_ == kNowhere) {
            path_end_ = authority_end(address);
            while (path_end_ < text_.size() && !ends_url_part(text_[path_end_]) && text_[path_end_] != '?' &&
                   text_[path_end_] != '#') {
                ++path_end_;
            }
        }
        return address;
    }

    size_t authority_end(size_t at) const {
        while (at < text_.size() && !ends_url_part(text_[at]) && !ends_path_segment(text_[at])) {
            ++at;
        }
        return at;
    }

    // The '@' that ends the user info of a URL whose authority starts at `at`, or kNowhere: the last one
    // in the authority, or, where "user:" is followed by what is no port ("app:Qz9/xK2pW@db"), the first
    // one after it before the URL ends, since a password may hold '/', '?' or '#'.
    size_t user_info_end_at(size_t at) {
        const size_t end = authority_end(at);
        const string_view authority = text_.substr(at, end - at);
        const size_t last_at_sign = authority.rfind('@');
        if (last_at_sign != string_view::npos) {
            return last_at_sign > 0 ? at + last_at_sign : kNowhere;
        }
        const size_t colon = authority.find(':');
        if (colon == string_view::npos || authority.starts_with('[') || end >= text_.size() ||
            authority.find_first_not_of("0123456789", colon + 1) == string_view::npos) {
            return kNowhere;
        }
        const size_t found = at_sign_or_url_end(end);
        return found < text_.size() && text_[found] == '@' ? found : kNowhere;
    }

    // The first '@' or end of a URL at or after `at`. Answers for a later start up to the one found come
    // from the last answer, so that URLs nested in a path are not read again to their end.
    size_t at_sign_or_url_end(size_t at) {
        if (at < searched_from_ || at > search_found_) {
            searched_from_ = at;
            search_found_ = at;
            while (search_found_ < text_.size() && text_[search_found_] != '@' &&
                   !ends_url_part(text_[search_found_])) {
                ++search_found_;
            }
        }
        return search_found_;
    }

    // At a URL's '?': the query string masked up to the fragment or the URL's end.
    size_t mask_query(size_t at) {
        out_ += '?';
        const size_t query = at + 1;
        size_t k = query;
        while (k < text_.size() && !ends_url_part(text_[k]) && text_[k] != '#') {
            ++k;
        }
        if (kind_ != TextKind::url) {
            out_.append(kMask);
        } else {
            mask_query_values(text_.substr(query, k - query), out_);
        }
        return k;
    }

    // The end of a value starting at `at`: the matching quote (or the line's end) for a quoted one; an
    // unquoted one in a URL's path also ends with its path segment, one in a percent-encoded text at an
    // encoded end. A cookie's value also ends at ';'.
    size_t value_end(size_t at, const Separator &separator, bool cookie = false) const {
        const size_t n = text_.size();
        const string_view quote = separator.quote;
        size_t k = at;
        if (quote.size() == 1) {
            while (k < n && text_[k] != quote[0] && text_[k] != '\n' && !(cookie && text_[k] == ';')) {
                k += text_[k] == '\\' && k + 1 < n ? 2 : 1;
            }
            return k;
        }
        if (!quote.empty()) {
            while (k < n && !starts_with(text_, k, quote) && text_[k] != '\n' && !(cookie && text_[k] == ';')) {
                ++k;
            }
            return k;
        }
        const bool in_path = path_end_ != kNowhere;
        auto ends_encoded = [&](size_t at) {
            const std::optional<char> c = separator.percent_encoded ? percent_encoded_at(text_, at) : std::nullopt;
            return c && ends_value(*c);
        };
        while (k < n && !ends_value(text_[k]) && !(in_path && ends_path_segment(text_[k])) && !ends_encoded(k)) {
            ++k;
        }
        return k;
    }

    string_view value_at(const Separator &separator) const {
        return text_.substr(separator.end, value_end(separator.end, separator) - separator.end);
    }

    // The value of a secret key masked; an authorization value keeps its scheme word ("Token ***") and the
    // names of its parameters ("Digest username=***, response=***").
    size_t mask_value(const Separator &separator, bool authorization) {
        const size_t n = text_.size();
        const size_t at = separator.end;
        size_t start = at;
        if (authorization) {
            size_t word = at;
            while (word < n && is_alpha(text_[word])) {
                ++word;
            }
            size_t credential = word;
            while (credential < n && (text_[credential] == ' ' || text_[credential] == '\t')) {
                ++credential;
            }
            const bool has_credential =
                credential < n && (separator.quote.empty() ? !ends_value(text_[credential])
                                                           : !starts_with(text_, credential, separator.quote));
            if (word > at && credential > word && has_credential) {
                out_.append(text_.substr(at, credential - at));
                start = credential;
                if (starts_parameters(start)) {
                    return mask_parameters(start, separator);
                }
            }
        }
        const size_t end = value_end(start, separator);
        if (end > start) {
            out_.append(kMask);
        }
        return end;
    }

    // Whether an authorization credential at `at` is a list of parameters ("username=..."), not a token68
    // credential, which may end with '=' padding.
    bool starts_parameters(size_t at) const {
        const size_t name = name_run_end(text_, at);
        if (name == at || name + 1 >= text_.size() || text_[name] != '=') {
            return false;
        }
        const unsigned char next = text_[name + 1];
        return next == '"' || (next != '=' && !ends_value(next));
    }

    // An authorization's parameters, "name=value, name="value"": each value masked, the names kept.
    size_t mask_parameters(size_t at, const Separator &separator) {
        const size_t n = text_.size();
        size_t k = at;
        while (true) {
            const size_t name = name_run_end(text_, k);
            if (name == k || name >= n || text_[name] != '=') {
                return k;
            }
            out_.append(text_.substr(k, name + 1 - k));
            k = name + 1;
            if (k < n && text_[k] == '"' && separator.quote != "\"") {
                size_t closing = k + 1;
                while (closing < n && text_[closing] != '"' && text_[closing] != '\n') {
                    ++closing;
                }
                out_ += '"';
                out_.append(kMask);
                k = closing;
                if (k < n && text_[k] == '"') {
                    out_ += '"';
                    ++k;
                }
            } else {
                const size_t end = value_end(k, separator);
                if (end > k) {
                    out_.append(kMask);
                }
                k = end;
            }
            size_t next = k;
            if (next >= n || text_[next] != ',') {
                return k;
            }
            ++next;
            while (next < n && text_[next] == ' ') {
                ++next;
            }
            out_.append(text_.substr(k, next - k));
            k = next;
        }
    }

    // A cookie header's value, "name=value; name=value": each value masked, the names kept.
    size_t mask_cookies(const Separator &separator) {
        size_t k = separator.end;
        while (true) {
            const size_t name = name_run_end(text_, k);
            if (name > k && name < text_.size() && text_[name] == '=') {
                out_.append(text_.substr(k, name + 1 - k));
                k = name + 1;
            }
            const size_t end = value_end(k, separator, true);
            if (end > k) {
                out_.append(kMask);
            }
            k = end;
            size_t next = k + 1;
            while (next < text_.size() && text_[next] == ' ') {
                ++next;
            }
            if (k >= text_.size() || text_[k] != ';' || next >= text_.size() || !is_name_char(text_[next])) {
                return k;
            }
            out_.append(text_.substr(k, next - k));
            k = next;
        }
    }

    string_view text_;
    TextKind kind_;
    std::string out_;
    size_t path_end_ = kNowhere;     // where the path of the URL being scanned ends
    size_t echo_start_ = kNowhere;   // the line where a validation error echoes a secret field's input
    size_t echo_end_ = kNowhere;
    size_t searched_from_ = kNowhere;  // the last search for the '@' ending a URL's user info
    size_t search_found_ = kNowhere;
};

std::string redact(string_view text, TextKind kind) {
    const bool cut = text.size() > kScannedBytes;
    if (cut) {
        size_t end = kScannedBytes;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            --end;  // not inside a character
        }
        text = text.substr(0, end);
    }
    std::string out = with_controls_escaped(Scanner(text, kind).run(), kind);
    if (cut) {
        out.append(kTruncated);
    }
    return out;
}

template <typename T = py::object>
T steal(PyObject *result) {
    if (!result) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<T>(result);
}

// The UTF-8 bytes of a text; `errors` says how lone surrogates are written.
py::bytes utf8_bytes(py::handle text, const char *errors) {
    return steal<py::bytes>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", errors));
}

std::string utf8(py::handle text, const char *errors) {
    py::bytes bytes = utf8_bytes(text, errors);
    return {PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

// A Python text redacted, lone surrogates kept as they are; the text itself when nothing changed.
py::object redact_text(py::handle text, TextKind kind) {
    py::str source = PyUnicode_Check(text.ptr()) ? py::reinterpret_borrow<py::str>(text) : py::str(text);
    py::object scanned = source;
    if (PyUnicode_GET_LENGTH(source.ptr()) > vorl::redaction::kScannedLength) {
        // one character more than is scanned, so the scanner sees the text was longer
        scanned = steal(PyUnicode_Substring(source.ptr(), 0, vorl::redaction::kScannedLength + 1));
    }
    py::bytes bytes = utf8_bytes(scanned, "surrogatepass");
    const string_view view(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    const std::string redacted = redact(view, kind);
    if (redacted == view && scanned.is(source)) {
        return source;
    }
    return steal(PyUnicode_DecodeUTF8(redacted.data(), static_cast<Py_ssize_t>(redacted.size()), "surrogatepass"));
}

}  // namespace

namespace vorl::redaction {

std::string redact_secrets(string_view text) { return redact(text, TextKind::message); }

py::object redact_secrets(py::handle text) { return redact_text(text, TextKind::message); }

py::object redact_secrets_for_repr(py::handle text) { return redact_text(text, TextKind::repr_message); }

bool is_secret_name(string_view name) { return names_secret_key(name); }

std::string redacted_text(py::handle error) {
    PyObject *text = PyObject_Str(error.ptr());
    if (!text) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return utf8(redact_secrets(py::reinterpret_steal<py::str>(text)), "backslashreplace");
}

std::string redact_url(string_view url) { return redact(url, TextKind::url); }

py::object redact_url(py::handle url) { return redact_text(url, TextKind::url); }

void log_redacted(py::handle logger, py::handle level, py::handle message, py::handle error) {
    if (!vp::truthy(logger.attr("isEnabledFor")(level))) {
        return;
    }
    py::tuple caller = logger.attr("findCaller")();  // (file, line, function, stack)
    py::tuple exc_info = py::make_tuple(py::type::handle_of(error), error, error.attr("__traceback__"));
    py::object record = logger.attr("makeRecord")(logger.attr("name"), level, caller[0], caller[1],
                                                  redact_secrets(message), py::tuple(), exc_info, caller[2],
                                                  py::none(), caller[3]);
    // Formatters render a record's exception from exc_text when it is set.
    py::object traceback = py::str("").attr("join")(VP_IMPORT("traceback", "format_exception")(error));
    record.attr("exc_text") = redact_secrets(traceback.attr("removesuffix")("\n"));
    logger.attr("handle")(record);
}

}  // namespace vorl::redaction

VP_MODULE("vorl_pipeline.utils._redaction", false) {
    module.doc() = "Masks the secrets a text shows before it is logged or kept.";
    vp::def(module, "redact_secrets", "text", [](py::handle text) { return vorl::redaction::redact_secrets(text); },
            {.doc = "`text` with URL user info and query strings, values of secret keys, authorization credentials, "
                    "generated tokens (provider key ids, JSON web tokens, bot tokens, webhook secrets) and PEM "
                    "and PGP private keys replaced by ***, quoted, escaped or percent-encoded alike, in a URL's "
                    "authority and path as anywhere else, and control characters other "
                    "than line breaks and tabs escaped; a text longer than 65536 bytes is cut to that length first."});
    vp::def(module, "redact_url", "url", [](py::handle url) { return vorl::redaction::redact_url(url); },
            {.doc = "`url` with its user info and the value of each query parameter replaced by ***, the rest "
                    "redacted as by redact_secrets, and every control character escaped."});
}
