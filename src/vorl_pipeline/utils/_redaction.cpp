// Secret masking: a hand-written scanner that reads a text's UTF-8 bytes once, left to right. Every
// rule starts at the beginning of a name (a run of letters, digits, '_' and '-') and looks ahead a
// bounded way or to the end of the value it masks, so no byte is read more than a few times.
#include "vorl_pipeline/utils/redaction.hpp"

#include <optional>

namespace {
namespace py = pybind11;
using std::string_view;

constexpr string_view kMask = "***";
constexpr string_view kTruncated = " ... (truncated)";
constexpr size_t kScannedBytes = static_cast<size_t>(vorl::redaction::kScannedLength);
constexpr size_t kLongestPemLabel = 64;

// How a URL's query string is masked: all of it, or each value with the parameter names kept.
enum class QueryMasking { whole, values };

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned char c) { return is_upper(c) || is_lower(c); }
bool is_alnum(unsigned char c) { return is_alpha(c) || is_digit(c); }
bool is_name_char(unsigned char c) { return is_alnum(c) || c == '_' || c == '-'; }
bool is_quote(unsigned char c) { return c == '"' || c == '\''; }
char to_lower(unsigned char c) { return static_cast<char>(is_upper(c) ? c - 'A' + 'a' : c); }

// Ends an address or query string as messages quote them.
bool ends_url_part(unsigned char c) { return is_space(c) || is_quote(c) || c == '<' || c == '>' || c == '`'; }
// Ends an unquoted secret value.
bool ends_value(unsigned char c) { return is_space(c) || is_quote(c) || c == ',' || c == ';' || c == '&' || c == '}'; }
// A character of an authorization credential (RFC 7235 token68).
bool is_credential_char(unsigned char c) {
    return is_alnum(c) || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=' || c == '-';
}

bool starts_with(string_view text, size_t at, string_view prefix) { return text.substr(at).starts_with(prefix); }

// Whether text[0, end) ends with `suffix` (lower case), ignoring case.
bool ends_with_ignoring_case(string_view text, size_t end, string_view suffix) {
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
        if (k > 0 && is_upper(c) && (is_lower(name[k - 1]) || is_digit(name[k - 1]))) {
            words += '_';
        }
        words += c == '-' ? '_' : to_lower(c);
    }
    return words;
}

// The ends of key names whose values are secrets. A short one counts only as a whole word.
struct SecretName {
    string_view ending;
    bool whole_word;
};
constexpr SecretName kSecretNames[] = {
    {"password", false},    {"passwd", false},         {"pwd", true},          {"secret", false},
    {"token", false},       {"apikey", false},         {"api_key", false},     {"access_key", false},
    {"secret_key", false},  {"account_key", false},    {"private_key", false}, {"subscription_key", false},
    {"credential", false},  {"credentials", false},    {"signature", false},   {"sig", true},
    {"authorization", false},
};

bool names_secret_key(string_view name) {
    const std::string words = normalized_name(name);
    for (const SecretName &secret : kSecretNames) {
        if (!words.ends_with(secret.ending)) {
            continue;
        }
        const size_t start = words.size() - secret.ending.size();
        if (!secret.whole_word || start == 0 || words[start - 1] == '_') {
            return true;
        }
    }
    return false;
}

// Whether the name at text[start, end) names a secret, alone or as the end of "API key (provided)".
bool names_secret(string_view text, size_t start, size_t end) {
    const string_view name = text.substr(start, end - start);
    return names_secret_key(name) || (equals_ignoring_case(name, "key") && ends_with_ignoring_case(text, start, "api ")) ||
           (equals_ignoring_case(name, "provided") && ends_with_ignoring_case(text, start, "api key "));
}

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
    constexpr size_t kShortestOpenAiKey = 6;
    if (name.starts_with("sk-") && name.size() >= 3 + kShortestOpenAiKey) {
        return name.substr(0, 3);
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

// What joins a key to its value: an optional closing quote, ':' or '=' between spaces, an optional
// opening quote (then the value runs to the matching quote).
struct Separator {
    size_t end;
    char quote;
};

std::optional<Separator> separator_at(string_view text, size_t at) {
    const size_t n = text.size();
    size_t k = at;
    if (k < n && is_quote(text[k])) {
        ++k;
    }
    while (k < n && is_space(text[k])) {
        ++k;
    }
    if (k >= n || (text[k] != ':' && text[k] != '=')) {
        return std::nullopt;
    }
    ++k;
    while (k < n && is_space(text[k])) {
        ++k;
    }
    char quote = 0;
    if (k < n && is_quote(text[k])) {
        quote = text[k++];
    }
    return Separator{k, quote};
}

// The end of a value starting at `at`: the matching quote (or the line's end) for a quoted one.
size_t value_end(string_view text, size_t at, char quote) {
    const size_t n = text.size();
    size_t k = at;
    if (quote) {
        while (k < n && text[k] != quote && text[k] != '\n') {
            k += text[k] == '\\' && k + 1 < n ? 2 : 1;
        }
        return k;
    }
    while (k < n && !ends_value(static_cast<unsigned char>(text[k]))) {
        ++k;
    }
    return k;
}

// The end of a name starting at `start`; a PEM block's opening line inside it starts a new name.
size_t name_end(string_view text, size_t start) {
    size_t k = start + 1;
    while (k < text.size() && is_name_char(text[k]) && !(text[k] == '-' && starts_with(text, k, "-----BEGIN "))) {
        ++k;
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
    if (label_length == string_view::npos || !text.substr(label, label_length).ends_with("PRIVATE KEY")) {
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

// After a scheme's "://" at `at`: user info masked, the address kept, the query string masked.
size_t mask_url(string_view text, size_t at, QueryMasking masking, std::string &out) {
    const size_t n = text.size();
    size_t k = at;
    size_t last_at_sign = string_view::npos;
    while (k < n && !ends_url_part(text[k]) && text[k] != '/' && text[k] != '?' && text[k] != '#') {
        if (text[k] == '@') {
            last_at_sign = k;
        }
        ++k;
    }
    size_t address = at;
    if (last_at_sign != string_view::npos && last_at_sign > at) {
        out.append(kMask);
        out += '@';
        address = last_at_sign + 1;
    }
    k = address;
    while (k < n && !ends_url_part(text[k]) && text[k] != '?' && text[k] != '#') {
        ++k;
    }
    out.append(text.substr(address, k - address));
    if (k >= n || text[k] != '?') {
        return k;
    }
    out += '?';
    const size_t query = ++k;
    while (k < n && !ends_url_part(text[k]) && text[k] != '#') {
        ++k;
    }
    if (masking == QueryMasking::whole) {
        out.append(kMask);
    } else {
        mask_query_values(text.substr(query, k - query), out);
    }
    return k;
}

// "Bearer <credential>" / "Basic <credential>": the credential masked. Answers where scanning goes on.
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
    if (credential == end || k == credential) {
        return std::nullopt;
    }
    out.append(text.substr(start, credential - start));
    out.append(kMask);
    return k;
}

// The value of a secret key masked; an authorization value keeps its scheme word ("Token ***").
size_t mask_value(string_view text, size_t at, char quote, bool authorization, std::string &out) {
    const size_t n = text.size();
    size_t start = at;
    if (authorization) {
        size_t word = at;
        while (word < n && is_alpha(text[word])) {
            ++word;
        }
        size_t credential = word;
        while (credential < n && (text[credential] == ' ' || text[credential] == '\t')) {
            ++credential;
        }
        const bool has_credential = credential < n && (quote ? text[credential] != quote : !ends_value(text[credential]));
        if (word > at && credential > word && has_credential) {
            out.append(text.substr(at, credential - at));
            start = credential;
        }
    }
    const size_t end = value_end(text, start, quote);
    if (end > start) {
        out.append(kMask);
    }
    return end;
}

// Handles the name at text[start, end) and what follows it; answers where scanning goes on.
size_t redact_from_name(string_view text, size_t start, size_t end, QueryMasking masking, std::string &out) {
    const string_view name = text.substr(start, end - start);
    if (starts_with(text, end, "://")) {
        out.append(name);
        out.append("://");
        return mask_url(text, end + 3, masking, out);
    }
    if (const std::optional<string_view> prefix = key_id_prefix(name)) {
        out.append(*prefix);
        out.append(kMask);
        return end;
    }
    if (const std::optional<size_t> next = mask_auth_credential(text, start, end, out)) {
        return *next;
    }
    if (const std::optional<Separator> separator = separator_at(text, end); separator && names_secret(text, start, end)) {
        out.append(text.substr(start, separator->end - start));
        const bool authorization = normalized_name(name).ends_with("authorization");
        return mask_value(text, separator->end, separator->quote, authorization, out);
    }
    out.append(name);
    return end;
}

std::string redact(string_view text, QueryMasking masking) {
    const bool cut = text.size() > kScannedBytes;
    if (cut) {
        size_t end = kScannedBytes;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            --end;  // not inside a character
        }
        text = text.substr(0, end);
    }
    std::string out;
    out.reserve(text.size() + (cut ? kTruncated.size() : 0));
    size_t k = 0;
    while (k < text.size()) {
        if (!is_name_char(text[k])) {
            out += text[k++];
            continue;
        }
        if (starts_with(text, k, "-----BEGIN ")) {
            if (const std::optional<size_t> next = mask_private_key(text, k, out)) {
                k = *next;
                continue;
            }
        }
        k = redact_from_name(text, k, name_end(text, k), masking, out);
    }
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
py::object redact_text(py::handle text, QueryMasking masking) {
    py::str source = PyUnicode_Check(text.ptr()) ? py::reinterpret_borrow<py::str>(text) : py::str(text);
    py::object scanned = source;
    if (PyUnicode_GET_LENGTH(source.ptr()) > vorl::redaction::kScannedLength) {
        // one character more than is scanned, so the scanner sees the text was longer
        scanned = steal(PyUnicode_Substring(source.ptr(), 0, vorl::redaction::kScannedLength + 1));
    }
    py::bytes bytes = utf8_bytes(scanned, "surrogatepass");
    const string_view view(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    const std::string redacted = redact(view, masking);
    if (redacted == view && scanned.is(source)) {
        return source;
    }
    return steal(PyUnicode_DecodeUTF8(redacted.data(), static_cast<Py_ssize_t>(redacted.size()), "surrogatepass"));
}

}  // namespace

namespace vorl::redaction {

std::string redact_secrets(string_view text) { return redact(text, QueryMasking::whole); }

py::object redact_secrets(py::handle text) { return redact_text(text, QueryMasking::whole); }

bool is_secret_name(string_view name) { return names_secret_key(name); }

std::string redacted_text(py::handle error) {
    PyObject *text = PyObject_Str(error.ptr());
    if (!text) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return utf8(redact_secrets(py::reinterpret_steal<py::str>(text)), "backslashreplace");
}

std::string redact_url(string_view url) { return redact(url, QueryMasking::values); }

py::object redact_url(py::handle url) { return redact_text(url, QueryMasking::values); }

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
                    "provider key ids and PEM private keys replaced by ***; a text longer than 65536 bytes is cut "
                    "to that length first."});
    vp::def(module, "redact_url", "url", [](py::handle url) { return vorl::redaction::redact_url(url); },
            {.doc = "`url` with its user info and the value of each query parameter replaced by ***, the rest "
                    "redacted as by redact_secrets."});
}
