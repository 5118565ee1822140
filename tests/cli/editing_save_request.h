#pragma once
// The save_editing_note arguments the crash tests send: a regular note of `id`, `title` and
// `content` saved over the note as open_editing_note (or the last save) answered it, with the
// editor's history of the new text.

#include <cstdint>
#include <string>
#include <string_view>

#include "records/json/text_reader.h"
#include "records/json/writer.h"

namespace tavlo::testing {

inline std::string editing_save_args(const records::json::Value& opened, std::string_view id,
                                     std::string_view title, std::string_view content,
                                     std::int64_t recorded_at) {
  records::json::JsonWriter w;
  w.begin_object();
  w.key("request");
  w.begin_object();
  w.key("document");
  w.begin_object();
  w.key("id");
  w.value(id);
  w.key("kind");
  w.value("note");
  w.key("title");
  w.value(title);
  w.key("date");
  w.null();
  w.key("content");
  w.value(content);
  w.key("updatedAt");
  w.value("2025-01-01T00:00:00Z");
  w.end_object();
  w.key("baseMarkdown");
  w.value(*opened.find("baseMarkdown"));
  w.key("expected");
  w.begin_object();
  w.key("signature");
  w.value(*opened.find("fileVersion")->find("signature"));
  w.end_object();
  w.key("editingHistory");
  w.begin_object();
  w.key("codec");
  w.value("codemirror-history-v1");
  w.key("state");
  w.begin_object();
  w.key("doc");
  w.value(content);
  w.end_object();
  w.key("recordedAt");
  w.value(recorded_at);
  w.end_object();
  w.end_object();
  w.end_object();
  return w.take();
}

}  // namespace tavlo::testing
