#pragma once
// Media types of packaged UI answers: the body's leading signature bytes first, then the
// extension of the requested path.

#include <string_view>

namespace tavlo::app {

// The type named by the body's signature (images, fonts, archives, audio, video, documents and
// HTML text); empty when no signature matches.
std::string_view sniff_media_type(std::string_view body);

// The type of the text after the last "." of `path` ("text/html" for any unlisted extension).
std::string_view media_type_for_extension(std::string_view path);

// The type of an answer: a sniffed type unless `requested_path` ends in ".svg" (or the sniffed
// type is "text/plain"), else the extension's type.
std::string_view media_type_for(std::string_view requested_path, std::string_view body);

}  // namespace tavlo::app
