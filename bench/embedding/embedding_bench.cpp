// The embedding pipeline per chunk (embed_file_chunks: the whole text tokenized, each window's
// slice tokenized again with the special tokens, the session run, CLS pooling, normalisation,
// the chunk's id and line) beside its floor, the bare session run on the same token ids. Target:
// at most 1.2x. Also the tokenizer's throughput in MB/s. One run, median of several rounds.
//
//   build/bin/bench_embedding
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "app/indexing/embedding/file_chunks.h"
#include "base/file_read.h"

namespace {

using namespace tavlo;
using namespace tavlo::app::embedding;
using Clock = std::chrono::steady_clock;

std::string read_fixture(const char* name) {
  auto text = read_file(std::filesystem::path(TAVLO_TINY_EMBEDDING_MODEL_DIR) / name,
                        {64u << 20, "bench files"});
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().message.c_str());
    std::exit(1);
  }
  return *text;
}

// Prose-like text: words, sub-words, digits and punctuation, lines of about 80 bytes.
std::string prose(std::size_t bytes, unsigned seed) {
  static const char* const kWords[] = {
      "the",    "quick", "brown", "fox",      "jumps",   "over",     "lazy",     "dog",
      "garden", "notes", "line",  "search",   "passage", "relevant", "sentence", "hello",
      "world",  "Café",  "zebra", "indexing", "2026",    "x-ray",    "中文",     "represented"};
  std::mt19937 rng(seed);
  std::string out;
  std::size_t line = 0;
  while (out.size() < bytes) {
    const char* word = kWords[rng() % std::size(kWords)];
    out += word;
    line += std::char_traits<char>::length(word);
    const unsigned r = rng() % 16;
    if (r == 0) out += ',';
    if (r == 1) out += '.';
    if (line > 80) {
      out += '\n';
      line = 0;
    } else {
      out += ' ';
      ++line;
    }
  }
  return out;
}

template <class F>
double median_seconds(int rounds, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

Result<EmbeddingModel> load_tiny() {
  const std::filesystem::path dir = TAVLO_TINY_EMBEDDING_MODEL_DIR;
  auto tokenizer = TAVLO_TRY(Tokenizer::from_json(read_fixture("tokenizer.json")));
  // One intra-op thread: the tiny model's work is too small to spread, and waking a pool of
  // threads on a shared machine would time the pool, not the pipeline.
  auto session = TAVLO_TRY(OnnxSession::open(dir / "model.onnx", 1));
  return EmbeddingModel(std::move(tokenizer), std::move(session), 384, 512);
}

}  // namespace

int main() {
  EmbeddingModelSlot slot;
  ChunkContext context{slot, "/unused", "bench-repository",
                       [](const std::filesystem::path&) { return load_tiny(); }};
  // A file near the largest allowed: 64 windows.
  std::string text = prose(90'000, 7);
  const EmbeddingModel* model = nullptr;
  {
    auto lease = slot.lock();
    lease->model().emplace(*load_tiny());
    model = &*lease->model();
  }
  auto whole = model->tokenizer().encode(text, {false, std::nullopt});
  while (whole->size() > kMaxFileTokens) {
    text.resize(text.size() * 9 / 10);
    text.resize(text.rfind(' '));
    whole = model->tokenizer().encode(text, {false, std::nullopt});
  }
  auto check = embed_file_chunks(context, "bench.md", "hash", text);
  if (!check) {
    std::fprintf(stderr, "%s\n", check.error().message.c_str());
    return 1;
  }
  const std::size_t chunks = check->size();

  // The floor's inputs: each window's slice encoded as the pipeline feeds it to the session.
  std::vector<Encoding> inputs;
  for (const auto& chunk : *check)
    inputs.push_back(*model->tokenizer().encode(chunk.text, {true, model->max_tokens()}));
  std::vector<std::vector<std::int64_t>> masks;
  for (const Encoding& e : inputs) masks.emplace_back(e.ids.size(), 1);

  constexpr int kRounds = 15;
  const double pipeline = median_seconds(kRounds, [&] {
    auto out = embed_file_chunks(context, "bench.md", "hash", text);
    if (!out) std::abort();
  });
  const double floor = median_seconds(kRounds, [&] {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      auto out = model->session().run(inputs[i].ids, masks[i], inputs[i].type_ids);
      if (!out) std::abort();
    }
  });
  const double ratio = pipeline / floor;
  std::printf("file: %zu bytes, %zu tokens, %zu chunks\n", text.size(), whole->size(), chunks);
  std::printf("pipeline per chunk:          %9.1f us\n", pipeline / chunks * 1e6);
  std::printf("bare session run per chunk:  %9.1f us (floor)\n", floor / chunks * 1e6);
  std::printf("pipeline / floor:            %9.2fx (target <= 1.2x: %s)\n", ratio,
              ratio <= 1.2 ? "met" : "MISSED");

  // Where the time above the floor goes: tokenizing the whole text once and each slice again.
  const double tokenize_whole = median_seconds(kRounds, [&] {
    auto out = model->tokenizer().encode(text, {false, std::nullopt});
    if (!out) std::abort();
  });
  const double tokenize_slices = median_seconds(kRounds, [&] {
    for (const auto& chunk : *check) {
      auto out = model->tokenizer().encode(chunk.text, {true, model->max_tokens()});
      if (!out) std::abort();
    }
  });
  std::printf("tokenizing per chunk:        %9.1f us (whole text %.1f + slices %.1f)\n",
              (tokenize_whole + tokenize_slices) / chunks * 1e6, tokenize_whole / chunks * 1e6,
              tokenize_slices / chunks * 1e6);
  std::printf(
      "algorithm floor (session + both tokenizations) per chunk: %9.1f us, pipeline / "
      "that: %.2fx\n",
      (floor + tokenize_whole + tokenize_slices) / chunks * 1e6,
      pipeline / (floor + tokenize_whole + tokenize_slices));

  // Tokenizer throughput on a larger text.
  const std::string big = prose(4u << 20, 11);
  const double seconds = median_seconds(5, [&] {
    auto out = model->tokenizer().encode(big, {false, std::nullopt});
    if (!out) std::abort();
  });
  std::printf("tokenizer: %.1f MB/s (%.1f MiB of prose)\n", big.size() / seconds / 1e6,
              big.size() / 1048576.0);
  return 0;
}
