// The repository registry file, index states and the index progress answer.

#include "records/search/repository_registry.h"

#include <gtest/gtest.h>

namespace tavlo::records {
namespace {

using domain::IndexState;
using domain::RegisteredRepository;

// Fixes the YAML layout of the registry file, the JSON answers for a repository and for index
// progress, and the rules for loading. Loading first reads the YAML structure, whose errors name a
// position such as [0], and also applies registry rules such as one entry per path. The helper
// gives a read-only, pending repository without index sync, and the tests change the fields they
// need.
RegisteredRepository repo(std::string id, std::string path, std::string name) {
  return {std::move(id),
          std::move(path),
          std::move(name),
          true,
          false,
          "2024-01-01T00:00:00+00:00",
          "2024-01-02T00:00:00+00:00",
          IndexState::pending};
}

// An optional that holds a string stands for file text. The optional without a value is passed
// directly in EmptyForms, and it loads as an empty registry just as empty text does.
Result<domain::RepositoryRegistry> load(std::string text) {
  return load_repository_registry(std::optional<std::string>(std::move(text)));
}

TEST(RepositoryRegistry, EmptyForms) {
  EXPECT_TRUE(load_repository_registry(std::optional<std::string>())->empty());
  EXPECT_TRUE(load("")->empty());
  EXPECT_TRUE(load("[]\n")->empty());
  EXPECT_EQ(registered_repositories_to_yaml({}), "[]\n");
}

TEST(RepositoryRegistry, FileLayoutAndRoundTrip) {
  // The names true and 123 would be a boolean and a number if written plain in YAML, so the writer
  // has to quote them to get text back. The timestamps are quoted too.
  domain::RepositoryRegistry registry = {repo("id-1", "/home/u/notes", "true"),
                                         repo("id-2", "/srv/123", "123")};
  registry[1].sync_index = true;
  registry[1].index_status = IndexState::ready;
  std::string text = registered_repositories_to_yaml(registry);
  EXPECT_TRUE(
      text.starts_with("- id: id-1\n  path: /home/u/notes\n  name: 'true'\n  readOnly: true\n"
                       "  syncIndex: false\n  registeredAt: '2024-01-01T00:00:00+00:00'\n"
                       "  updatedAt: '2024-01-02T00:00:00+00:00'\n  indexStatus: pending\n"))
      << text;
  EXPECT_NE(text.find("  name: '123'\n"), std::string::npos) << text;
  EXPECT_EQ(*load(text), registry);
  EXPECT_EQ(registered_repository_to_json(registry[1]),
            R"({"id":"id-2","path":"/srv/123","name":"123","readOnly":true,"syncIndex":true,)"
            R"("registeredAt":"2024-01-01T00:00:00+00:00","updatedAt":"2024-01-02T00:00:00+00:00",)"
            R"("indexStatus":"ready"})");
}

TEST(RepositoryRegistry, LoadTable) {
  // The entry stops before indexStatus so that a row can supply that line itself. It has no
  // syncIndex, which makes the key optional on reading.
  const std::string entry =
      "- id: a\n  path: /p\n  name: n\n  readOnly: false\n  registeredAt: t\n  updatedAt: t\n";
  // The id differs from the first entry but the path is the same, and that is enough for the
  // refusal as already registered.
  const std::string second =
      "- id: b\n  path: /p\n  name: n\n  readOnly: false\n"
      "  registeredAt: t\n  updatedAt: t\n  indexStatus: ready\n";
  struct Case {
    std::string text;
    bool ok;
    std::string message = {};  // the start of the message, checked when not empty
  };
  // A bare tag such as !ready names the state, but a tag followed by a value is refused. State
  // names are case sensitive, so Ready is unknown. A name of three spaces counts as missing, and
  // an id with a slash is not a filename component.
  const Case cases[] = {
      {entry + "  indexStatus: pending\n", true},
      {entry + "  indexStatus: pending\n  color: blue\n", true},
      {entry + "  indexStatus: !ready\n", true},
      {entry + "  indexStatus: 'pending'\n", true},
      {entry + "  indexStatus: \"pending\"\n", true},
      {entry + "  indexStatus: Ready\n", false,
       "[0].indexStatus: unknown variant `Ready`, expected one of `pending`, `indexing`, `ready`, "
       "`failed`, `unavailable`"},
      {entry + "  indexStatus: !ready x\n", false},
      {entry + "  indexStatus: {a: 1}\n", false},
      {"- id: a\n  path: /p\n  name: n\n  registeredAt: t\n  updatedAt: t\n  indexStatus: ready\n",
       false, "[0]: missing field `readOnly`"},
      {entry + "  indexStatus: pending\n  id: b\n", false, "[0]: duplicate field `id`"},
      {entry + "  indexStatus: pending\n" + second, false, "Repository is already registered"},
      {"- id: a\n  path: /p\n  name: '   '\n  readOnly: false\n  registeredAt: t\n  updatedAt: t\n"
       "  indexStatus: ready\n",
       false, "repository path and name are required"},
      {"- id: ../x\n  path: /p\n  name: n\n  readOnly: false\n  registeredAt: t\n  updatedAt: t\n"
       "  indexStatus: ready\n",
       false, "repository id must be a non-empty filename component"},
      {"id: a\n", false},
  };
  for (const Case& c : cases) {
    auto loaded = load(c.text);
    ASSERT_EQ(loaded.has_value(), c.ok) << c.text << (loaded ? "" : loaded.error().message);
    // Only refused rows carry a message, so error() is reached just for failed loads.
    if (!c.message.empty()) {
      EXPECT_TRUE(loaded.error().message.starts_with(c.message)) << loaded.error().message;
    }
  }
  // These two lines pick rows by index, so a row inserted near the top of the table shifts them: 0
  // is the plain pending row and 2 is the !ready row.
  EXPECT_FALSE(load(cases[0].text)->at(0).sync_index);
  EXPECT_EQ(load(cases[2].text)->at(0).index_status, IndexState::ready);
}

TEST(IndexState, YamlAndJson) {
  EXPECT_EQ(index_state_from_yaml("'pending'"), IndexState::pending);
  EXPECT_EQ(index_state_from_yaml("unavailable"), IndexState::unavailable);
  EXPECT_EQ(index_state_from_yaml("Pending").error().kind, ReadErrorKind::unknown_variant);
  json::JsonWriter w;
  w.begin_object();
  // The function writes the key as well as the value, so it needs an object that is already open.
  index_state_to_json(w, "state", IndexState::failed);
  w.end_object();
  EXPECT_EQ(w.take(), R"({"state":"failed"})");
}

TEST(RepositoryIndexProgress, JsonAnswer) {
  // With the two empty braces the answer still has both keys: no warnings become an empty array,
  // and an unset error becomes null.
  domain::RepositoryIndexProgress p{"r", IndexState::indexing, 3, 2, 1, {}, {}, "t"};
  EXPECT_EQ(repository_index_progress_to_json(p),
            R"({"repositoryId":"r","state":"indexing","filesSeen":3,"chunksEmbedded":2,)"
            R"("chunksIndexed":1,"warnings":[],"error":null,"updatedAt":"t"})");
  p.warnings = {"w1", "w2"};
  p.error = "boom";
  EXPECT_NE(repository_index_progress_to_json(p).find(R"("warnings":["w1","w2"],"error":"boom")"),
            std::string::npos);
  EXPECT_EQ(repository_index_progress_list_to_json({}), "[]");
}

}  // namespace
}  // namespace tavlo::records
