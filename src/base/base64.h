#pragma once
// Base64 of RFC 4648: the standard alphabet with padding, and the URL-safe alphabet without
// padding that every binary value in a sync record uses. Bytes travel in std::string.

#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

// Standard alphabet ("+", "/"), padded with "=" to a multiple of four characters.
std::string base64_encode(std::string_view bytes);
// The same, appended to `out` (a data: URL is built in one piece).
void base64_encode_append(std::string& out, std::string_view bytes);
// Canonical standard Base64 only: length a multiple of four, "=" only as the final one or two
// characters, no characters outside the alphabet, unused trailing bits zero.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ("-", "_"), no padding.
std::string base64url_encode(std::string_view bytes);
// Refuses padding, characters outside the URL-safe alphabet, a length that no byte sequence
// encodes to (length % 4 == 1) and unused trailing bits that are not zero.
std::optional<std::string> base64url_decode(std::string_view text);

// True when every character is in the URL-safe alphabet (says nothing about the length).
bool is_base64url_alphabet(std::string_view text);
// True exactly when base64url_decode(text) would succeed; decodes nothing.
bool is_strict_base64url(std::string_view text);

}  // namespace tavlo
