// Every example of the database's guide (docs/helvodb.md) run through the command frame in the
// order the guide gives them, on one fresh database: each ```helvodb block holds request lines
// "plugin:helvodb|{command} {JSON}" each followed by its answer line, as `tavlo-invoke --batch`
// prints it (an error as "error: " and its text). Timings are compared as 0. With
// TAVLO_GUIDE_PRINT set the test prints each request with the answer it got.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "command_fixture.h"

namespace tavlo::helvodb_commands {
namespace {

using testing::CommandFixture;

struct Example {
  int line = 0;
  std::string command;
  std::string args;
  std::string answer;
};

std::vector<Example> guide_examples(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<Example> out;
  std::string text;
  bool in_block = false;
  int number = 0;
  const std::string prefix = "plugin:helvodb|";
  while (std::getline(in, text)) {
    ++number;
    if (text.starts_with("```")) {
      in_block = !in_block && text == "```helvodb";
      continue;
    }
    if (!in_block || text.empty()) continue;
    if (text.starts_with(prefix)) {
      Example e;
      e.line = number;
      const std::string call = text.substr(prefix.size());
      const auto space = call.find(' ');
      e.command = call.substr(0, space);
      e.args = space == std::string::npos ? "{}" : call.substr(space + 1);
      out.push_back(std::move(e));
    } else if (!out.empty() && out.back().answer.empty()) {
      out.back().answer = text;
    } else {
      ADD_FAILURE() << path << ":" << number << ": a line that is neither request nor answer";
    }
  }
  return out;
}

std::string without_timing(const std::string& answer) {
  static const std::regex timing("\"timingMs\":[0-9.e+-]+");
  return std::regex_replace(answer, timing, "\"timingMs\":0");
}

TEST(GuideExamplesTest, EveryExampleAnswersAsTheGuideSays) {
  const std::vector<Example> examples =
      guide_examples(std::string(TAVLO_SOURCE_DIR) + "/docs/helvodb.md");
  ASSERT_GT(examples.size(), 30U);
  const bool print = std::getenv("TAVLO_GUIDE_PRINT") != nullptr;
  CommandFixture f;
  for (const Example& e : examples) {
    const CommandReply reply = f.call(e.command, e.args);
    const std::string got = without_timing(
        reply.kind == CommandReply::Kind::answer ? reply.body : "error: " + reply.body);
    if (print) std::cout << "GUIDE\t" << e.line << "\t" << got << "\n";
    EXPECT_EQ(got, without_timing(e.answer))
        << "docs/helvodb.md:" << e.line << ": " << e.command << " " << e.args;
  }
}

}  // namespace
}  // namespace tavlo::helvodb_commands
