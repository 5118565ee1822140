// The session over ONNX Runtime's C interface and the whole pipeline (tokenizer, run, CLS
// pooling, L2 normalisation) against the generator's NumPy reference.

#include "app/indexing/embedding/embedding_model.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/durable_write.h"
#include "support/temp_dir.h"
#include "tiny_model.h"

namespace tavlo::app::embedding {
namespace {

using testing::read_tiny_file;
using testing::tiny_model_dir;

// Builds the model from the test files, with an output width of 384. The tokenizer and session are
// moved in, so each call gives an independent model.
EmbeddingModel tiny_model() {
  auto tokenizer = Tokenizer::from_json(read_tiny_file("tokenizer.json"));
  EXPECT_TRUE(tokenizer) << tokenizer.error().message;
  auto session = OnnxSession::open(tiny_model_dir() / "model.onnx", 1);
  EXPECT_TRUE(session) << session.error().message;
  return EmbeddingModel(std::move(*tokenizer), std::move(*session), 384, 512);
}

TEST(OnnxSession, RunsTheModelThroughTheCInterface) {
  EXPECT_TRUE(OnnxSession::runtime_version().starts_with("1.")) << OnnxSession::runtime_version();
  auto session = OnnxSession::open(tiny_model_dir() / "model.onnx", 1);
  ASSERT_TRUE(session) << session.error().message;
  const std::vector<std::int64_t> ids = {2, 13, 14, 3};
  const std::vector<std::int64_t> mask(4, 1);
  const std::vector<std::int64_t> types(4, 0);
  auto output = session->run(ids, mask, types);
  ASSERT_TRUE(output) << output.error().message;
  // One batch, four tokens, 384 values per token, laid out flat: 1,536 values. The size is
  // asserted before the loop, which reads up to index 384 * 3 + 383 = 1,535.
  EXPECT_EQ(output->shape(), (std::vector<std::int64_t>{1, 4, 384}));
  ASSERT_EQ(output->values().size(), 4u * 384);
  // Every position carries the masked sum.
  for (std::size_t i = 0; i < 384; ++i)
    EXPECT_EQ(output->values()[i], output->values()[384 * 3 + i]);

  // Bad input reaches the runtime's own error, not a crash.
  const std::vector<std::int64_t> out_of_range = {2, 100000, 3};
  // Mask and types match the three ids in length, so the id 100000 is the only thing wrong with
  // this call.
  const std::vector<std::int64_t> three(3, 1);
  auto refused = session->run(out_of_range, three, std::vector<std::int64_t>(3, 0));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("ONNX Runtime: ")) << refused.error().message;
  // Four ids with a mask of three: mismatched lengths must also come back as an error.
  EXPECT_FALSE(session->run(ids, three, types));
}

// The thread ids of this process.
std::set<int> process_threads() {
  // The kernel lists each thread as a directory named by its id; the dot test drops "." and "..".
  // If the directory cannot be opened the set is empty.
  std::set<int> ids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ids.insert(std::atoi(entry->d_name));
  ::closedir(dir);
  return ids;
}

// The CPUs a thread may run on, read from the kernel ("0-2,5").
std::set<int> thread_cpus(int tid) {
  // A thread that has already ended has no status file, so the result is an empty set.
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  std::set<int> cpus;
  while (std::getline(status, line)) {
    if (!line.starts_with("Cpus_allowed_list:")) continue;
    // The text after the colon starts with a tab, which stoi skips.
    std::stringstream list(line.substr(line.find(':') + 1));
    std::string range;
    while (std::getline(list, range, ',')) {
      const std::size_t dash = range.find('-');
      const int first = std::stoi(range.substr(0, dash));
      // For "0-2,5" the first piece gives 0 to 2, and the second has no dash, so first and last
      // are both 5. The set is 0, 1, 2, 5.
      const int last = dash == std::string::npos ? first : std::stoi(range.substr(dash + 1));
      for (int c = first; c <= last; ++c) cpus.insert(c);
    }
  }
  return cpus;
}

TEST(OnnxSession, ItsThreadsStayOnTheCpusTheCallerMayUse) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> allowed;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) allowed.push_back(c);
  if (allowed.size() < 2) GTEST_SKIP() << "one CPU: nothing to restrict";
  // As under "taskset -c": the session is opened by a thread held to two of the CPUs.
  const std::set<int> pinned{allowed[0], allowed[1]};
  // Written by the opener thread and read here only after join, so no lock is needed.
  std::set<int> before;
  std::set<int> after;
  bool opened = false;
  // Affinity belongs to a thread and is inherited by the threads it creates. Pinning a separate
  // thread leaves the test's own thread, and so later tests, unrestricted.
  std::thread opener([&] {
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int c : pinned) CPU_SET(c, &two);
    // Returning here leaves opened false, which the assertion after join reports.
    if (::sched_setaffinity(0, sizeof two, &two) != 0) return;
    // Taken just before the open, so that ids found only in the later list belong to threads
    // started by it.
    before = process_threads();
    auto session = OnnxSession::open(tiny_model_dir() / "model.onnx");
    opened = session.has_value();
    // Read while the session is still alive, since its threads end with it.
    after = process_threads();
    for (int tid : after)
      if (!before.contains(tid)) EXPECT_EQ(thread_cpus(tid), pinned) << "thread " << tid;
  });
  opener.join();
  ASSERT_TRUE(opened);
  std::size_t opened_threads = 0;
  for (int tid : after) opened_threads += before.contains(tid) ? 0 : 1;
  // Intra-op threads: one per allowed CPU, the caller being one of them.
  EXPECT_LE(opened_threads, pinned.size());
}

TEST(OnnxSession, RefusesWhatIsNotAModel) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"missing.onnx", ""}, {"empty.onnx", ""}, {"text.onnx", "not a model"}};
  for (const auto& c : cases) {
    const auto path = dir.path() / c.name;
    // The missing case is never written, so the three cases cover no file, an empty file and bytes
    // that are not a model.
    if (std::string_view(c.name) != "missing.onnx") {
      ASSERT_TRUE(write_file_durably(path, c.bytes));
    }
    auto session = OnnxSession::open(path, 1);
    ASSERT_FALSE(session) << c.name;
    EXPECT_EQ(session.error().kind, ErrorKind::unavailable);
    EXPECT_TRUE(session.error().message.starts_with("ONNX Runtime: ")) << session.error().message;
  }
}

TEST(EmbeddingModel, VectorsEqualTheNumPyReference) {
  const auto reference = testing::tiny_reference();
  // Guards against a reference that loads empty, which would let the loop below pass without
  // checking anything.
  ASSERT_GE(reference.size(), 5u);
  const EmbeddingModel model = tiny_model();
  for (const auto& c : reference) {
    SCOPED_TRACE(c.text.substr(0, 60));
    // The ids are compared before the vector, so a tokenizer difference shows up as such and not
    // only as wrong numbers.
    auto encoding = model.tokenizer().encode(c.text, {true, 512});
    ASSERT_TRUE(encoding);
    EXPECT_EQ(encoding->ids, c.ids);
    auto vector = model.embed_text(c.text);
    ASSERT_TRUE(vector) << vector.error().message;
    ASSERT_EQ(vector->size(), c.vector.size());
    double norm = 0;
    for (std::size_t i = 0; i < vector->size(); ++i) {
      EXPECT_NEAR((*vector)[i], c.vector[i], 1e-6) << i;
      // This sums squares without taking the root, which is enough: the squared length is 1
      // exactly when the length is 1.
      norm += (*vector)[i] * (*vector)[i];
    }
    EXPECT_NEAR(norm, 1.0, 1e-5);
  }
  // A query is the instruction followed by the query.
  auto query = model.embed_query("garden notes");
  ASSERT_TRUE(query);
  // Exact equality is expected because both calls should feed the same text through the same
  // model.
  EXPECT_EQ(*query, *model.embed_text(
                        "Represent this sentence for searching relevant passages: garden notes"));
  // A list gives one vector per text, in order.
  const std::vector<std::string> texts = {reference[0].text, reference[1].text};
  auto vectors = model.embed(texts);
  ASSERT_TRUE(vectors);
  ASSERT_EQ(vectors->size(), 2u);
  // Checking the second vector catches swapped results as well as a first vector repeated.
  EXPECT_EQ((*vectors)[1], *model.embed_text(reference[1].text));
}

TEST(EmbeddingModel, RefusesAModelOfAnotherDimension) {
  auto tokenizer = Tokenizer::from_json(read_tiny_file("tokenizer.json"));
  auto session = OnnxSession::open(tiny_model_dir() / "model.onnx", 1);
  ASSERT_TRUE(tokenizer && session);
  // The model file yields 384 values per token, so declaring 768 makes the shapes disagree.
  // Construction still succeeds; the mismatch is reported by the first embedding call.
  const EmbeddingModel model(std::move(*tokenizer), std::move(*session), 768, 512);
  auto vector = model.embed_text("hello");
  ASSERT_FALSE(vector);
  EXPECT_EQ(vector.error().message, "The embedding model's output has an unexpected shape");
}

}  // namespace
}  // namespace tavlo::app::embedding
