// The one place secrets are masked in texts the package logs or keeps: provider error texts, error
// records of failing steps, data-store errors, download addresses. One linear pass over the text; a
// text longer than `kScannedLength` characters is cut to that length first.
#pragma once

#include "native/bridge.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vorl::redaction {
namespace py = pybind11;

inline constexpr Py_ssize_t kScannedLength = 65536;

// `text` with the secrets it shows replaced by ***, wherever they stand (in a sentence or in any part of a
// URL): URL user info and query strings, values of keys named like secrets (`password=`,
// `OPENAI_API_KEY=`, `"apiKey": "..."`, `Ocp-Apim-Subscription-Key:`, `--password VALUE`, each value of a
// `Cookie:`), quoted, escaped or percent-encoded alike, authorization credentials, generated tokens by their
// shape (provider keys such as `sk-proj-...`, `AKIA...`, `ghp_...`, `xoxb-...`, `AIza...`; JSON web tokens;
// chat bot tokens; webhook secrets) and PEM and PGP private keys. A scheme word or a signature key masks
// only a value shaped like a credential, so that "basic arithmetic" stays. What stays shows where the
// secret was: the key name, the host, a provider's prefix. Control characters other than line breaks and
// tabs are escaped as a Python repr writes them.
std::string redact_secrets(std::string_view text);

// The same for a Python text, as a new text (the text itself when it shows no secret); a value that
// is not a text is taken as its `str()`.
py::object redact_secrets(py::handle text);

// `redact_secrets` for a text that is shown through its repr, which escapes control characters itself:
// they are left as they are.
py::object redact_secrets_for_repr(py::handle text);

// Whether a key of this name holds a secret, by the rule `redact_secrets` masks `name=value` by.
bool is_secret_name(std::string_view name);

// The text of an error (never raising), secrets redacted.
std::string redacted_text(py::handle error);

// `url` with its user info masked and the value of each query parameter replaced by ***, the
// parameter names kept; the rest of the text is redacted as by `redact_secrets`, and every control
// character (line breaks too: a URL holds none) is escaped.
std::string redact_url(std::string_view url);
py::object redact_url(py::handle url);

// Writes `message` through the standard-library `logger` at `level`, with `error` attached as the
// record's exception information, as `logger.log(level, message, exc_info=error)` does; the message
// and the traceback the record renders are redacted. The error itself is left as it is.
void log_redacted(py::handle logger, py::handle level, py::handle message, py::handle error);

}  // namespace vorl::redaction
