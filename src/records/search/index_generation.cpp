/*
 * Converts an index generation to and from its JSON text and applies the size and budget limits
 * around that. Reading accepts an object or a four-element array, both filled through
 * read_generation_field. Writing runs through a sink that gets the text in pieces, and the
 * string-returning functions are built on it. parse_index_generation and
 * index_generation_file_text add the limits; the plain readers and writers do not check them.
 */
#include "records/search/index_generation.h"

#include <array>
#include <utility>

#include "records/json/record_json.h"

namespace tavlo::records {

namespace {

using domain::IndexedFile;
using domain::IndexGeneration;

// The order is also that of the array form, and the indices here are the ones
// read_generation_field switches on.
constexpr std::array<std::string_view, 4> kGenerationKeys = {"model", "collection",
                                                             "lexical_collection", "files"};
constexpr std::size_t kFilesField = 3;
constexpr std::size_t kLexicalField = 2;

// "files": an object from path to file; a path given twice keeps its later file.
bool read_files(json::TextReader& in, std::map<std::string, IndexedFile>& files) {
  if (in.peek() != '{') return in.fail_invalid_type("a map");
  if (!in.enter()) return false;
  bool first = true;
  std::string_view key;
  int r;
  while ((r = in.next_key(first, key)) == 1) {
    std::string path(key);  // the key's view ends with the next string read
    if (!in.colon()) return false;
    IndexedFile file;
    if (!json::detail::read(in, file)) return false;
    // The path's own copy is moved in; a repeated path replaces the whole earlier file rather than
    // merging chunks.
    files.insert_or_assign(std::move(path), std::move(file));
  }
  if (r < 0) return false;
  in.leave();
  return true;
}

bool read_generation_field(json::TextReader& in, std::size_t index, IndexGeneration& out) {
  switch (index) {
    case 0:
      return in.read_string(out.model);
    case 1:
      return in.read_string(out.collection);
    case 2:
      return in.read_string(out.lexical_collection);
    default:
      return read_files(in, out.files);
  }
}

// In object form keys may come in any order, unknown ones are skipped and a repeated one fails. In
// array form the position decides the field, and all four values must be there.
bool read_generation(json::TextReader& in, IndexGeneration& out) {
  int c = in.peek();
  if (c == '{') {
    if (!in.enter()) return false;
    std::array<bool, 4> seen{};
    bool first = true;
    std::string_view key;
    int r;
    while ((r = in.next_key(first, key)) == 1) {
      std::size_t index = 0;
      while (index < kGenerationKeys.size() && kGenerationKeys[index] != key) ++index;
      if (index == kGenerationKeys.size()) {
        if (!in.colon() || !in.skip_value()) return false;
        continue;
      }
      if (seen[index]) {
        return in.fail(ReadErrorKind::duplicate_key, duplicate_field_message(key));
      }
      seen[index] = true;
      if (!in.colon() || !read_generation_field(in, index, out)) return false;
    }
    if (r < 0) return false;
    in.leave();
    // "lexical_collection" alone may be absent from an object, in which case the member keeps its
    // initial value.
    for (std::size_t i = 0; i < kGenerationKeys.size(); ++i) {
      if (!seen[i] && i != kLexicalField) {
        return in.fail(ReadErrorKind::missing_key, missing_field_message(kGenerationKeys[i]));
      }
    }
    return true;
  }
  if (c == '[') {
    if (!in.enter()) return false;
    bool first = true;
    for (std::size_t i = 0; i <= kFilesField; ++i) {
      int r = in.next_element(first);
      if (r < 0) return false;
      // Here `i` equals the number of values read, so an array ending after two reports "invalid
      // length 2, expected struct IndexGeneration with 4 elements".
      if (r == 0) {
        in.leave();
        return in.fail(ReadErrorKind::invalid_length,
                       invalid_length_message(i, struct_with_elements("IndexGeneration", 4)));
      }
      if (!read_generation_field(in, i, out)) return false;
    }
    return in.end_fixed_array();
  }
  return in.fail_invalid_type("struct IndexGeneration");
}

}  // namespace

// The sink gets a view into a buffer that is cleared and reused, so it must copy what it wants to
// keep.
Result<void> index_generation_to_json(const IndexGeneration& generation, const JsonSink& sink) {
  std::string piece;
  // The size is tested only after a complete file, so a piece can pass the threshold by the length
  // of that file; the doubled reserve leaves room for this, and larger files make the string grow.
  piece.reserve(kIndexManifestSinkBytes * 2);
  auto flush_when_full = [&]() -> Result<void> {
    if (piece.size() < kIndexManifestSinkBytes) return {};
    auto written = sink(piece);
    piece.clear();
    return written;
  };
  piece += "{\"model\":";
  json::append_string(piece, generation.model);
  piece += ",\"collection\":";
  json::append_string(piece, generation.collection);
  piece += ",\"lexical_collection\":";
  json::append_string(piece, generation.lexical_collection);
  piece += ",\"files\":{";
  bool first = true;
  for (const auto& [path, file] : generation.files) {
    if (!first) piece += ',';
    first = false;
    json::append_string(piece, path);
    piece += ':';
    json::JsonWriter w;
    json::write(w, file);
    piece += w.text();
    TAVLO_TRY(flush_when_full());
  }
  // The closing braces always remain to be sent, so the last piece is never empty, even right
  // after a flush or with no files.
  piece += "}}";
  return sink(piece);
}

// This sink cannot fail, so the result is dropped.
std::string index_generation_to_json(const IndexGeneration& generation) {
  std::string out;
  (void)index_generation_to_json(generation, [&](std::string_view piece) -> Result<void> {
    out += piece;
    return {};
  });
  return out;
}

std::expected<IndexGeneration, ReadError> index_generation_from_json(json::TextReader& reader) {
  IndexGeneration out;
  if (!read_generation(reader, out)) return std::unexpected(reader.take_error());
  return out;
}

std::expected<IndexGeneration, ReadError> read_index_generation_json(std::string_view text) {
  json::TextReader reader(text);
  IndexGeneration out;
  // finish() runs only after a successful read, so an earlier error is the one reported.
  if (!read_generation(reader, out) || !reader.finish()) {
    return std::unexpected(reader.take_error());
  }
  return out;
}

// The length is checked before parsing, so oversized text costs no parsing work; the budget needs
// the parsed generation and comes last.
Result<IndexGeneration> parse_index_generation(std::string_view text) {
  if (text.size() > kIndexManifestMaxBytes)
    return fail(ErrorKind::limit_exceeded, std::string(kIndexManifestTooLarge));
  auto generation = read_index_generation_json(text);
  if (!generation) return fail("Invalid index manifest: " + generation.error().text());
  TAVLO_TRY(domain::check_index_budget(domain::check_generation_budget(*generation)));
  return std::move(*generation);
}

// A failed load is passed on and only an absent file yields a new generation. A file that exists
// but is empty is still parsed.
Result<IndexGeneration> load_index_generation(const Result<std::optional<std::string>>& file) {
  TAVLO_TRY(status_of(file));
  if (!*file) return domain::new_index_generation();
  return parse_index_generation(**file);
}

Result<std::string> index_generation_file_text(const IndexGeneration& generation) {
  TAVLO_TRY(domain::check_index_budget(domain::check_generation_budget(generation)));
  std::string out;
  TAVLO_TRY(index_generation_to_json(generation, [&](std::string_view piece) -> Result<void> {
    // Tested before appending, so `out` never grows past the limit, and a failure stops the writer
    // at that piece. Text of exactly the maximum size passes, as it does in
    // parse_index_generation.
    if (out.size() + piece.size() > kIndexManifestMaxBytes) {
      return fail(ErrorKind::limit_exceeded, std::string(kIndexManifestTooLarge));
    }
    out += piece;
    return {};
  }));
  return out;
}

}  // namespace tavlo::records
