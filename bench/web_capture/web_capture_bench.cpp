// Inlining a capture's resources, against the least work it can do: Base64 of every body plus
// one copy of the final HTML. The fetches are taken out (the bodies are already in the capture's
// cache, as Base64 made in the timed loop) so the count of resources is what varies; the
// inlining should stay within 2x of the floor and flat as the count grows. Then a whole capture
// from a loopback server beside plain libcurl fetching the same bodies.
//
//   build/bin/bench_web_capture
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <random>
#include <string>
#include <vector>

#include "app/web_fetch/capture_fetch.h"
#include "base/base64.h"
#include "support/loopback_http.h"

namespace {

using namespace tavlo;
using namespace tavlo::app;

constexpr std::size_t kBodyBytes = 16 * 1024;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

struct Page {
  std::string html;
  std::vector<std::string> urls;
  std::vector<std::string> bodies;
};

// A page of about 256 KiB of markup with `count` image placeholders spread through it.
Page make_page(std::size_t count, const std::string& base) {
  Page page;
  const std::string filler(256 * 1024 / count, 'x');
  for (std::size_t i = 0; i < count; ++i) {
    page.urls.push_back(base + "/r/" + std::to_string(i));
    page.bodies.push_back(random_bytes(kBodyBytes, static_cast<unsigned>(i)));
    page.html += "<p>" + filler + "</p><img src=\"tavlo-resource://" + std::to_string(i) + "/\">";
  }
  return page;
}

CaptureFetch fetch_for(const std::string& base) {
  CaptureFetch fetch;
  fetch.page_url = *parse_url(base + "/page");
  fetch.cookies = [](const Url&) -> Result<std::string> { return std::string(); };
  fetch.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  return fetch;
}

void BM_Inline(benchmark::State& state) {
  const Page page = make_page(static_cast<std::size_t>(state.range(0)), "http://site.test");
  for (auto _ : state) {
    CaptureFetch fetch = fetch_for("http://site.test");
    // What a fetch leaves in the cache: the data: URL, built in one piece.
    for (std::size_t i = 0; i < page.urls.size(); ++i) {
      auto data = std::make_shared<std::string>("data:image/png;base64,");
      data->reserve(22 + (kBodyBytes + 2) / 3 * 4);
      base64_encode_append(*data, page.bodies[i]);
      fetch.cache.emplace(page.urls[i], std::move(data));
    }
    std::string html = page.html;
    inline_capture_resources(html, page.urls, fetch);
    benchmark::DoNotOptimize(html.data());
  }
}

void BM_InlineFloor(benchmark::State& state) {
  const Page page = make_page(static_cast<std::size_t>(state.range(0)), "http://site.test");
  std::size_t final_size = page.html.size();
  for (const std::string& body : page.bodies) final_size += base64_encode(body).size() + 22;
  const std::string final_html(final_size, 'h');
  for (auto _ : state) {
    std::size_t encoded = 0;
    for (const std::string& body : page.bodies) {
      std::string data = "data:image/png;base64,";
      base64_encode_append(data, body);
      encoded += data.size();
    }
    std::string copy = final_html;
    benchmark::DoNotOptimize(copy.data());
    benchmark::DoNotOptimize(encoded);
  }
}

// Resource bodies served from memory on 127.0.0.1.
struct Server {
  Page page;
  testing::LoopbackHttp http;
  explicit Server(std::size_t count)
      : page(make_page(count, "http://127.0.0.1")), http([this](const std::string& head) {
          const std::size_t at = head.find("/r/");
          const std::size_t index = std::stoul(head.substr(at + 3));
          return testing::http_answer(200, {"Content-Type: image/png"}, page.bodies[index]);
        }) {}
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < page.urls.size(); ++i)
      out.push_back(base() + "/r/" + std::to_string(i));
    return out;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(http.port()); }
};

void BM_CaptureLoopback(benchmark::State& state) {
  Server server(static_cast<std::size_t>(state.range(0)));
  const auto urls = server.urls();
  for (auto _ : state) {
    CaptureFetch fetch = fetch_for(server.base());
    std::string html = server.page.html;
    inline_capture_resources(html, urls, fetch);
    if (!fetch.warnings.empty()) state.SkipWithError(fetch.warnings.front().c_str());
    benchmark::DoNotOptimize(html.data());
  }
}

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_CurlLoopback(benchmark::State& state) {
  Server server(static_cast<std::size_t>(state.range(0)));
  const auto urls = server.urls();
  for (auto _ : state) {
    for (const std::string& url : urls) {
      CURL* curl = curl_easy_init();
      std::string body;
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
      curl_easy_perform(curl);
      curl_easy_cleanup(curl);
      benchmark::DoNotOptimize(body.data());
    }
  }
}

BENCHMARK(BM_Inline)->Arg(8)->Arg(32)->Arg(128)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InlineFloor)->Arg(8)->Arg(32)->Arg(128)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureLoopback)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlLoopback)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
