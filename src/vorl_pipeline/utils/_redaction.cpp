// Secret masking: a hand-written scanner that reads a text's UTF-8 bytes once, left to right. Every
// rule starts at the beginning of a name (a run of letters, digits, '_' and '-') and looks ahead a
// bounded way or to the end of the value it masks, so no byte is read more than a few times. In a URL
// the user info and the query are masked and the path is scanned by the same rules as any text.
#include "vorl_pipeline/utils/redaction.hpp"
#include "vorl_pipeline/utils/_redaction.parts.hpp"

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
    {"password", false},    {"passwd", false},         {"pwd", true},          {"passphrase", false},
    {"secret", false},      {"token", false},          {"apikey", false},      {"api_key", false},
    {"access_key", false},  {"secret_key", false},     {"account_key", false}, {"private_key", false},
    {"subscription_key", false}, {"credential", false}, {"credentials", false}, {"signature", false},
    {"sig", true},          {"authorization", false},  {"cookie", false},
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
            if (!is_name_char(text_[k])) {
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
        if (const std::optional<Separator> separator = separator_at(text_, end);
            separator && names_secret(text_, start, end)) {
            out_.append(text_.substr(start, separator->end - start));
            const std::string words = normalized_name(name);
            if (words.ends_with("cookie")) {
                return mask_cookies(separator->end, separator->quote);
            }
            return mask_value(separator->end, separator->quote, words.ends_with("authorization"));
        }
        out_.append(name);
        return end;
    }

    // After a scheme's "://" at `at`: the user info masked and the address kept; the path is scanned on
    // as any text up to `path_end_`, where the query (masked) or the fragment (scanned) starts.
    size_t mask_url(size_t at) {
        const size_t n = text_.size();
        size_t k = at;
        size_t last_at_sign = kNowhere;
        while (k < n && !ends_url_part(text_[k]) && !ends_path_segment(text_[k])) {
            if (text_[k] == '@') {
                last_at_sign = k;
            }
            ++k;
        }
        size_t address = at;
        if (last_at_sign != kNowhere && last_at_sign > at) {
            out_.append(kMask);
            out_ += '@';
            address = last_at_sign + 1;
        }
        out_.append(text_.substr(address, k - address));
        // A URL inside the path of another ends where that one does: its path end is known already.
        if (path_end_ == kNowhere) {
            path_end_ = k;
            while (path_end_ < n && !ends_url_part(text_[path_end_]) && text_[path_end_] != '?' &&
                   text_[path_end_] != '#') {
                ++path_end_;
            }
        }
        return k;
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
    // unquoted one in a URL's path also ends with its path segment. A cookie's value also ends at ';'.
    size_t value_end(size_t at, char quote, bool cookie = false) const {
        const size_t n = text_.size();
        size_t k = at;
        if (quote) {
            while (k < n && text_[k] != quote && text_[k] != '\n' && !(cookie && text_[k] == ';')) {
                k += text_[k] == '\\' && k + 1 < n ? 2 : 1;
            }
            return k;
        }
        const bool in_path = path_end_ != kNowhere;
        while (k < n && !ends_value(text_[k]) && !(in_path && ends_path_segment(text_[k]))) {
            ++k;
        }
        return k;
    }

    // The value of a secret key masked; an authorization value keeps its scheme word ("Token ***").
    size_t mask_value(size_t at, char quote, bool authorization) {
        const size_t n = text_.size();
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
                credential < n && (quote ? text_[credential] != quote : !ends_value(text_[credential]));
            if (word > at && credential > word && has_credential) {
                out_.append(text_.substr(at, credential - at));
                start = credential;
            }
        }
        const size_t end = value_end(start, quote);
        if (end > start) {
            out_.append(kMask);
        }
        return end;
    }

    // A cookie header's value, "name=value; name=value": each value masked, the names kept.
    size_t mask_cookies(size_t at, char quote) {
        size_t k = at;
        while (true) {
            const size_t name = name_run_end(text_, k);
            if (name > k && name < text_.size() && text_[name] == '=') {
                out_.append(text_.substr(k, name + 1 - k));
                k = name + 1;
            }
            const size_t end = value_end(k, quote, true);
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
    size_t path_end_ = kNowhere;  // where the path of the URL being scanned ends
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
                    "private keys replaced by ***, in a URL's path as anywhere else, and control characters other "
                    "than line breaks and tabs escaped; a text longer than 65536 bytes is cut to that length first."});
    vp::def(module, "redact_url", "url", [](py::handle url) { return vorl::redaction::redact_url(url); },
            {.doc = "`url` with its user info and the value of each query parameter replaced by ***, the rest "
                    "redacted as by redact_secrets, and every control character escaped."});
}
