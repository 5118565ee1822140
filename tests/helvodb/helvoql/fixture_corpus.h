#pragma once
// The HelvoQL fixture corpus (tests/fixtures/helvoql/*.txt): cases of a start rule, an input and
// the expected tree or failure. The front end's tests read the same files.
//
// A case is a block of lines, blocks separated by blank lines, "#" lines are comments:
//   case <what it shows>
//   rule <start rule>             (optional, query when absent)
//   input <text>                  (\n \r \t \\ and \xNN escapes)
//   tree <ParseTree::dump()>      or   fail <position> <message>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace helvoql_tests {

struct FixtureCase {
  std::string file;
  std::size_t line = 0;
  std::string name;
  std::string rule = "query";
  std::string input;   // unescaped
  std::string expect;  // "tree ..." or "fail ..." line
  std::size_t expect_line = 0;
};

inline std::string unescape_input(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'x' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

inline std::vector<std::filesystem::path> fixture_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".txt") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

inline std::vector<FixtureCase> read_fixture_file(const std::filesystem::path& path) {
  std::vector<FixtureCase> cases;
  std::ifstream in(path);
  std::string line;
  std::size_t number = 0;
  FixtureCase current;
  bool open = false;
  const auto close = [&] {
    if (open) cases.push_back(current);
    current = FixtureCase{};
    open = false;
  };
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) {
      close();
      continue;
    }
    if (line[0] == '#') continue;
    const std::size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (!open) {
      current.file = path.filename().string();
      current.line = number;
      open = true;
    }
    if (key == "case") {
      current.name = value;
    } else if (key == "rule") {
      current.rule = value;
    } else if (key == "input") {
      current.input = unescape_input(value);
    } else {
      current.expect = line;
      current.expect_line = number;
    }
  }
  close();
  return cases;
}

}  // namespace helvoql_tests
