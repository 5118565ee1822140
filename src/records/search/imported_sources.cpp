/*
 * Writes the list of imported sources as compact JSON and reads it back by hand with a TextReader.
 * Each array element goes through read_source, which hands the nested generation to the index
 * generation reader on the same TextReader. Failures are stored in that reader and signalled by
 * false or a negative result, and the outermost function takes the error out once.
 */
#include "records/search/imported_sources.h"

#include <array>

#include "records/json/text_reader.h"
#include "records/json/writer.h"
#include "records/search/index_generation.h"

namespace tavlo::records {

namespace {

// The positions tie together the switch in read_source, the `seen` flags and the order in which
// missing keys are reported, so reordering this list means changing the switch too.
constexpr std::array<std::string_view, 4> kKeys = {"sourceId", "sourceName", "generationId",
                                                   "generation"};

bool read_source(json::TextReader& in, domain::ImportedPortableSource& out) {
  if (in.peek() != '{') return in.fail_invalid_type("struct ImportedPortableSource");
  if (!in.enter()) return false;
  std::array<bool, 4> seen{};
  bool first = true;
  std::string_view key;
  int r;
  while ((r = in.next_key(first, key)) == 1) {
    std::size_t index = 0;
    while (index < kKeys.size() && kKeys[index] != key) ++index;
    // An unknown key is not recorded in `seen`, so it may be repeated; its value still has to be
    // skipped to reach the next key.
    if (index == kKeys.size()) {
      if (!in.colon() || !in.skip_value()) return false;
      continue;
    }
    // Checked before the value is read, because `key` is a view that reading another string would
    // end.
    if (seen[index]) return in.fail(ReadErrorKind::duplicate_key, duplicate_field_message(key));
    seen[index] = true;
    if (!in.colon()) return false;
    bool ok = true;
    switch (index) {
      case 0:
        ok = in.read_string(out.source_id);
        break;
      case 1:
        ok = in.read_string(out.source_name);
        break;
      case 2:
        ok = in.read_string(out.generation_id);
        break;
      default: {
        auto generation = index_generation_from_json(in);
        // index_generation_from_json has already taken the error out of the reader, so it is put
        // back with its kind and message for the caller's take_error.
        if (!generation) return in.fail(generation.error().kind, generation.error().message);
        out.generation = std::move(*generation);
      }
    }
    if (!ok) return false;
  }
  if (r < 0) return false;
  in.leave();
  // Runs only after the object has closed, since keys may come in any order; just the first
  // missing one is reported.
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (!seen[i]) return in.fail(ReadErrorKind::missing_key, missing_field_message(kKeys[i]));
  return true;
}

}  // namespace

std::string imported_sources_to_json(const std::vector<domain::ImportedPortableSource>& sources) {
  std::string out = "[";
  for (const auto& source : sources) {
    // Anything longer than the opening bracket means a source was already written.
    if (out.size() > 1) out += ',';
    out += "{\"sourceId\":";
    json::append_string(out, source.source_id);
    out += ",\"sourceName\":";
    json::append_string(out, source.source_name);
    out += ",\"generationId\":";
    json::append_string(out, source.generation_id);
    out += ",\"generation\":";
    out += index_generation_to_json(source.generation);
    out += '}';
  }
  out += ']';
  return out;
}

std::expected<std::vector<domain::ImportedPortableSource>, ReadError> read_imported_sources_json(
    std::string_view text) {
  json::TextReader in(text);
  std::vector<domain::ImportedPortableSource> out;
  if (in.peek() != '[') {
    in.fail_invalid_type("a sequence");
    return std::unexpected(in.take_error());
  }
  if (!in.enter()) return std::unexpected(in.take_error());
  bool first = true;
  int r;
  while ((r = in.next_element(first)) == 1) {
    domain::ImportedPortableSource source;
    if (!read_source(in, source)) return std::unexpected(in.take_error());
    out.push_back(std::move(source));
  }
  if (r < 0) return std::unexpected(in.take_error());
  in.leave();
  // Without this step, text after the closing bracket would go unnoticed.
  if (!in.finish()) return std::unexpected(in.take_error());
  return out;
}

}  // namespace tavlo::records
