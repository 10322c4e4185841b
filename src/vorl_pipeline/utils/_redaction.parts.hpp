// What the parts of vorl_pipeline.utils._redaction share: the character classes the scanner reads a
// text by, and the generated tokens it recognises by their shape.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorl::redaction {

inline constexpr std::string_view kMask = "***";

inline bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_alpha(unsigned char c) { return is_upper(c) || is_lower(c); }
inline bool is_alnum(unsigned char c) { return is_alpha(c) || is_digit(c); }
inline bool is_name_char(unsigned char c) { return is_alnum(c) || c == '_' || c == '-'; }
inline bool is_quote(unsigned char c) { return c == '"' || c == '\''; }
inline char to_lower(unsigned char c) { return static_cast<char>(is_upper(c) ? c - 'A' + 'a' : c); }

// Whether text[0, end) ends with `suffix` (lower case), ignoring case.
bool ends_with_ignoring_case(std::string_view text, size_t end, std::string_view suffix);

// The end of the run of name characters starting at `at`.
size_t name_run_end(std::string_view text, size_t at);

// At the name text[start, end): a generated token that names no key but is a secret by its shape (a
// provider key id, a JSON web token, a chat bot token, a webhook's secret path) written to `out` masked,
// with what may stay of it (the provider's prefix, the bot id). Answers where scanning goes on, or nothing
// when the name starts no token.
std::optional<size_t> mask_token(std::string_view text, size_t start, size_t end, std::string &out);

}  // namespace vorl::redaction
