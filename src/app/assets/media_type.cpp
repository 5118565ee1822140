/*
 * Finds the media type of an answer from its bytes, and falls back on the extension of the
 * requested path. A body is held first against a table of binary signatures and then tested for an
 * opening HTML tag; the first hit decides. A path ending in ".svg" skips the bytes and goes
 * straight to the extension. No state is kept, and a type returned from here views a string
 * literal, so it stays valid after the body and the path are gone.
 */
#include "app/assets/media_type.h"

#include <array>
#include <cstddef>

namespace tavlo::app {

namespace {

struct Signature {
  // Patterns with zero bytes need the sv suffix, which keeps their full length: "\0\0\1\0"sv is
  // four bytes, while the same literal read as a C string would be empty and so match every body.
  std::string_view pattern;  // bytes to compare; '\xff' in `mask` marks bytes that must match
  std::string_view mask;     // same length as pattern; empty: every byte must match
  std::string_view type;
};

using namespace std::string_view_literals;

// Leading signatures of binary formats, tried in order.
constexpr std::array kSignatures = {
    Signature{"\x89PNG\r\n\x1a\n"sv, {}, "image/png"},
    Signature{"\xff\xd8\xff"sv, {}, "image/jpeg"},
    Signature{"GIF87a"sv, {}, "image/gif"},
    Signature{"GIF89a"sv, {}, "image/gif"},
    Signature{"RIFF\0\0\0\0WEBPVP"sv, "\xff\xff\xff\xff\0\0\0\0\xff\xff\xff\xff\xff\xff"sv,
              "image/webp"},
    Signature{"BM"sv, {}, "image/bmp"},
    Signature{"\0\0\1\0"sv, {}, "image/vnd.microsoft.icon"},
    Signature{"\0\0\2\0"sv, {}, "image/vnd.microsoft.icon"},
    Signature{"wOFF"sv, {}, "application/font-woff"},
    Signature{"wOF2"sv, {}, "application/font-woff"},
    Signature{"\0\1\0\0"sv, {}, "application/font-sfnt"},
    Signature{"OTTO"sv, {}, "application/font-sfnt"},
    Signature{"ttcf"sv, {}, "application/font-sfnt"},
    Signature{"%PDF-"sv, {}, "application/pdf"},
    Signature{"PK\3\4"sv, {}, "application/zip"},
    Signature{"\x1f\x8b\x08"sv, {}, "application/x-gzip"},
    Signature{"Rar!\x1a\x07"sv, {}, "application/x-rar-compressed"},
    Signature{"7z\xbc\xaf\x27\x1c"sv, {}, "application/x-7z-compressed"},
    Signature{"\x1a\x45\xdf\xa3"sv, {}, "video/webm"},
    Signature{"OggS\0"sv, {}, "application/ogg"},
    Signature{"ID3"sv, {}, "audio/mpeg"},
    Signature{"fLaC"sv, {}, "audio/flac"},
    Signature{"RIFF\0\0\0\0WAVE"sv, "\xff\xff\xff\xff\0\0\0\0\xff\xff\xff\xff"sv, "audio/wav"},
    Signature{"RIFF\0\0\0\0AVI "sv, "\xff\xff\xff\xff\0\0\0\0\xff\xff\xff\xff"sv,
              "video/x-msvideo"},
    Signature{"\0\0\0\0ftyp"sv, "\0\0\0\0\xff\xff\xff\xff"sv, "video/mp4"},
};

// Opening tags that mark HTML text, compared without regard to ASCII case after leading white
// space, and followed by a blank or ">".
constexpr std::array<std::string_view, 17> kHtmlOpenings = {"<!DOCTYPE HTML",
                                                            "<HTML",
                                                            "<HEAD",
                                                            "<SCRIPT",
                                                            "<IFRAME",
                                                            "<H1",
                                                            "<DIV",
                                                            "<FONT",
                                                            "<TABLE",
                                                            "<A",
                                                            "<STYLE",
                                                            "<TITLE",
                                                            "<B",
                                                            "<BODY",
                                                            "<BR",
                                                            "<P",
                                                            "<!--"};

// Compares at the very start of the body only. A body shorter than the pattern is turned down
// first, which keeps the indexing below in range.
bool matches(std::string_view body, const Signature& s) {
  if (body.size() < s.pattern.size()) return false;
  for (std::size_t i = 0; i < s.pattern.size(); ++i) {
    // A zero in the mask skips a byte that differs from file to file. For "audio/wav", bytes 0 to
    // 3 must be "RIFF", bytes 4 to 7 may hold anything and bytes 8 to 11 must be "WAVE"; the
    // pattern's zeros in between are fillers.
    if (!s.mask.empty() && s.mask[i] == '\0') continue;
    if (body[i] != s.pattern[i]) return false;
  }
  return true;
}

// Folds a to z whatever the locale and leaves other bytes as they are. Only the body is folded, so
// an entry of kHtmlOpenings must be in upper case to match.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_html_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool looks_like_html(std::string_view body) {
  std::size_t start = 0;
  while (start < body.size() && is_html_white(body[start])) ++start;
  // A body of nothing but white space leaves this empty, and the length check below then passes
  // over each opening.
  const std::string_view rest = body.substr(start);
  for (std::string_view opening : kHtmlOpenings) {
    if (rest.size() <= opening.size()) continue;  // the terminating byte must be present
    bool equal = true;
    for (std::size_t i = 0; i < opening.size() && equal; ++i)
      equal = ascii_upper(rest[i]) == opening[i];
    if (!equal) continue;
    // The byte after the opening keeps a short entry from claiming a longer tag. For "<body>",
    // "<B" compares equal but is followed by "o", so the loop goes on to "<BODY", which is
    // followed by ">".
    const char after = rest[opening.size()];
    if (after == '>' || after == ' ') return true;
  }
  return false;
}

}  // namespace

std::string_view sniff_media_type(std::string_view body) {
  for (const auto& s : kSignatures)
    if (matches(body, s)) return s.type;
  if (looks_like_html(body)) return "text/html";
  return {};
}

// The comparison is case-sensitive, so "a.CSS" gets the fallback. Without a dot, or with one at
// the very end, the extension is empty and no row matches. A dot in a folder name counts as well:
// "v1.2/app" gives "2/app", which is not listed.
std::string_view media_type_for_extension(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext =
      dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTable[] = {
      {"bin", "application/octet-stream"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  for (const auto& row : kTable)
    if (row.ext == ext) return row.type;
  // Routes of the UI such as "settings" have no extension but are answered with a page, so HTML is
  // the fallback.
  return "text/html";
}

std::string_view media_type_for(std::string_view requested_path, std::string_view body) {
  // An SVG file is text and may open with "<!-- ", which the HTML test would take for a page, so
  // its extension decides alone.
  if (!requested_path.ends_with(".svg")) {
    const std::string_view sniffed = sniff_media_type(body);
    if (!sniffed.empty() && sniffed != "text/plain") return sniffed;
  }
  return media_type_for_extension(requested_path);
}

}  // namespace tavlo::app
