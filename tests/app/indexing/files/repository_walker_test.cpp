/*
 * Checks ignore globs, parsed ignore rules and the repository walk, using ripgrep as the reference
 * for the walk as a whole. Trees are generated from fixed seeds, listed once by rg and once by the
 * walker under the same HOME, and the two sets of relative paths must be equal. The comparison is
 * skipped where rg is not installed; the table-driven cases and the small hand-built trees do not
 * need it.
 */
#include "app/indexing/files/repository_walker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/indexing/files/ignore_rules.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tavlo::app::indexing {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::TempDir;

TEST(IgnoreGlob, MatchesLikeGitignore) {
  struct Case {
    const char* glob;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"*.log", "a.log", true},
      {"*.log", "dir/a.log", false},
      {"a?.md", "ab.md", true},
      {"a?.md", "a/.md", false},
      {"[bc]*.txt", "cat.txt", true},
      {"[!bc]*.txt", "cat.txt", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"**/deep/*.md", "deep/x.md", true},
      {"**/deep/*.md", "a/b/deep/x.md", true},
      {"x/**/y.md", "x/y.md", true},
      {"x/**/y.md", "x/a/b/y.md", true},
      {"x/**/y.md", "xa/y.md", false},
      {"sub/**", "sub/a", true},
      {"sub/**", "sub", false},
      {"\\#hash.md", "#hash.md", true},
      {"**", "any/thing", true},
      {"a*b", "a/b", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ignore_glob_matches(c.glob, c.path), c.matches) << c.glob << " vs " << c.path;
}

TEST(IgnoreRules, LastMatchDecidesAndFlagsApply) {
  // After C++ unescaping the last rule reads \!bang.md, a literal exclamation mark rather than a
  // negation. The spaces after trail.md are not part of its pattern.
  const IgnoreRules rules = IgnoreRules::parse(
      "# comment\n*.log\n!keep.log\nbuild/\n/top.md\ndocs/*.txt\ntrail.md   \n\\!bang.md\n");
  struct Case {
    const char* path;
    bool is_dir;
    IgnoreVerdict verdict;
  };
  const Case cases[] = {
      {"x/a.log", false, IgnoreVerdict::ignore},    {"x/keep.log", false, IgnoreVerdict::keep},
      {"build", true, IgnoreVerdict::ignore},       {"build", false, IgnoreVerdict::none},
      {"top.md", false, IgnoreVerdict::ignore},     {"x/top.md", false, IgnoreVerdict::none},
      {"docs/a.txt", false, IgnoreVerdict::ignore}, {"x/docs/a.txt", false, IgnoreVerdict::none},
      {"trail.md", false, IgnoreVerdict::ignore},   {"!bang.md", false, IgnoreVerdict::ignore},
      {"# comment", false, IgnoreVerdict::none},
  };
  for (const Case& c : cases) EXPECT_EQ(rules.match(c.path, c.is_dir), c.verdict) << c.path;
}

// ---- against ripgrep ----

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  // A single quote cannot appear inside a single-quoted shell string, so it closes the string,
  // adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool have_ripgrep() { return std::system("command -v rg >/dev/null 2>&1") == 0; }

// Runs rg from inside root so that its output is relative like the walker's. env -i clears the
// environment, which keeps the settings of whoever runs the tests out of the result, and --hidden
// keeps dot files in the list unless a rule drops them.
std::set<std::string> ripgrep_files(const fs::path& root, const fs::path& home) {
  const std::string command = "cd " + shell_quote(root.string()) +
                              " && env -i HOME=" + shell_quote(home.string()) +
                              " PATH=/usr/local/bin:/usr/bin:/bin rg --files --hidden";
  std::set<std::string> files;
  FILE* pipe = ::popen(command.c_str(), "r");
  // An empty set also stands for a failure to start; the caller asserts that the set is not empty.
  if (pipe == nullptr) return files;
  std::string line;
  // c is an int so that EOF stays distinct from a byte of value 0xFF.
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c == '\n') {
      files.insert(line);
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  ::pclose(pipe);
  return files;
}

std::set<std::string> walker_files(const fs::path& root, const fs::path& home) {
  std::set<std::string> files;
  // Answers HOME and nothing else, matching the cleared environment that rg gets, so both sides
  // find the same global ignore file.
  const EnvironmentLookup env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home.string();
    return std::nullopt;
  };
  walk_repository(root, env, [&](const WalkEntry& entry) {
    // Links and folders are left out, since rg --files lists neither when it does not follow
    // links.
    if (entry.type == WalkEntryType::file) files.insert(entry.relative);
    return true;
  });
  return files;
}

// A tree drawn from a seed: folders up to three deep, files of several kinds, ignore files with
// rules from a pool (negations, folder-only, anchored, "**", classes), and links to files and
// folders.
void generate_tree(const fs::path& root, unsigned seed) {
  std::mt19937 rng(seed);
  // Takes the raw engine output modulo the pool size. The mt19937 sequence is fixed by the
  // standard while its distributions are not, so a seed named in a failure gives the same draws
  // with another library.
  auto pick = [&](const std::vector<std::string>& pool) { return pool[rng() % pool.size()]; };
  const std::vector<std::string> dirs = {"docs",         "build", ".hidden", "src", "deep",
                                         "node_modules", "sub",   "x",       "y"};
  const std::vector<std::string> files = {
      "a.md",    "b.txt", "c.log",    ".dot.md",  "top.md",    "keep.log",      "ab.md",
      "cat.txt", "y.md",  "#hash.md", "trail.md", "README.MD", "notes.markdown"};
  const std::vector<std::string> rules = {
      "*.log",     "!keep.log",    "build/",   "/top.md",   "docs/*.txt", "**/deep/*.md", "a?.md",
      "[bc]*.txt", "node_modules", "sub/**",   "# comment", "\\#hash.md", "trail.md   ",  "!*.md",
      "x/**/y.md", ".hidden/",     "!/build/", "*.MD",      "src/*"};
  std::vector<fs::path> all_dirs = {root};
  for (int i = 0; i < 14; ++i) {
    fs::path parent = all_dirs[rng() % all_dirs.size()];
    // Compares component counts: a parent three levels below root still passes and can get a child
    // at level four, while a deeper parent is skipped.
    if (std::distance(root.begin(), root.end()) + 3 < std::distance(parent.begin(), parent.end()))
      continue;
    fs::path dir = parent / pick(dirs);
    fs::create_directories(dir);
    // A folder drawn twice is listed twice, so it gets a second round of files and possibly of
    // rules.
    all_dirs.push_back(dir);
  }
  for (const fs::path& dir : all_dirs) {
    for (int i = 0; i < 5; ++i) put_file(dir / pick(files), "text\n");
    for (const char* name : {".gitignore", ".ignore"}) {
      // Each kind of ignore file is written for roughly one folder in three, with one to four
      // rules; the draw may repeat a rule.
      if (rng() % 3 != 0) continue;
      std::string text;
      for (unsigned n = 1 + rng() % 4; n > 0; --n) text += pick(rules) + "\n";
      put_file(dir / name, text);
    }
    // Link errors are ignored on purpose of the draw: a folder listed twice may already hold the
    // link. link.md can also dangle when no a.md was drawn.
    std::error_code ec;
    if (rng() % 4 == 0) fs::create_symlink(dir / "a.md", dir / "link.md", ec);
    // Points back to the root, so a walk that followed folder links would run in a cycle.
    if (rng() % 5 == 0) fs::create_directory_symlink(root, dir / "loop", ec);
  }
}

struct Layout {
  const char* name;
  bool git_above;  // the work tree's top is the folder above the walked root
  bool git_at_root;
};

TEST(RepositoryWalker, ListsTheSameFilesAsRipgrep) {
  if (!have_ripgrep()) GTEST_SKIP() << "rg is not installed";
  const Layout layouts[] = {{"outside a work tree", false, false},
                            {"at a work tree's top", false, true},
                            {"inside a work tree", true, false}};
  for (const Layout& layout : layouts) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
      TempDir temp("tavlo-walk");
      const fs::path home = temp / "home";
      put_file(home / ".config" / "git" / "ignore", "*.txt\n!cat.txt\n");
      const fs::path top = temp / "top";
      const fs::path root = top / "repo";
      fs::create_directories(root);
      // These two files lie above the walked root. Whether each applies depends on the layout, and
      // rg's answer decides what is expected.
      put_file(top / ".ignore", "ab.md\n");
      put_file(top / ".gitignore", "y.md\n");
      // Without either flag this falls to root but is not used, as the block below is skipped.
      const fs::path git_dir = layout.git_above ? top : root;
      if (layout.git_above || layout.git_at_root) {
        fs::create_directories(git_dir / ".git" / "info");
        put_file(git_dir / ".git" / "info" / "exclude", "notes.markdown\n");
        put_file(git_dir / ".git" / "HEAD", "ref: refs/heads/main\n");
      }
      generate_tree(root, seed);
      const auto expected = ripgrep_files(root, home);
      // Guards the comparison: if rg failed and the walker found nothing, two empty sets would be
      // equal.
      ASSERT_FALSE(expected.empty());
      std::size_t regular = 0;
      // is_regular_file follows links, hence the extra symlink test; the iterator itself does not
      // descend into linked folders by default.
      for (const auto& e : fs::recursive_directory_iterator(root))
        regular += e.is_regular_file() && !e.is_symlink() ? 1 : 0;
      EXPECT_LT(expected.size(), regular) << "the rules ignore something";
      EXPECT_EQ(walker_files(root, home), expected) << layout.name << ", seed " << seed;
    }
  }
}

TEST(RepositoryWalker, ReportsLinksWithoutFollowingAndStopsWhenAsked) {
  TempDir temp("tavlo-walk");
  put_file(temp / "r" / "a.md", "a");
  put_file(temp / "r" / "d" / "b.md", "b");
  fs::create_symlink(temp / "r" / "a.md", temp / "r" / "l.md");
  fs::create_directory_symlink(temp / "r" / "d", temp / "r" / "ld");
  std::vector<std::pair<std::string, WalkEntryType>> seen;
  walk_repository(temp / "r", process_environment(), [&](const WalkEntry& e) {
    seen.emplace_back(e.relative, e.type);
    return true;
  });
  // The root comes first with an empty relative path, then names in ascending order with a
  // folder's contents right after it. There is no ld/b.md, which shows that the link ld was not
  // entered.
  const std::vector<std::pair<std::string, WalkEntryType>> expected = {
      {"", WalkEntryType::directory},   {"a.md", WalkEntryType::file},
      {"d", WalkEntryType::directory},  {"d/b.md", WalkEntryType::file},
      {"l.md", WalkEntryType::symlink}, {"ld", WalkEntryType::symlink}};
  EXPECT_EQ(seen, expected);
  int visits = 0;
  walk_repository(temp / "r", process_environment(),
                  [&](const WalkEntry&) { return ++visits < 3; });
  // The callback returns false on its third call, and the six-entry tree gets no fourth visit.
  EXPECT_EQ(visits, 3);
}

TEST(RepositoryWalker, GlobalExcludesComeFromGitConfig) {
  TempDir temp("tavlo-walk");
  // The tilde has to expand to the HOME given by the lookup below. custom-ignore is never created:
  // the path is returned whether or not the file exists.
  put_file(temp / ".gitconfig", "[core]\n\texcludesFile = ~/custom-ignore\n");
  const EnvironmentLookup env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return temp.path().string();
    return std::nullopt;
  };
  EXPECT_EQ(global_excludes_path(env), temp / "custom-ignore");
  fs::remove(temp / ".gitconfig");
  // Without a .gitconfig the answer falls back to git's default location under HOME, as the lookup
  // gives no XDG_CONFIG_HOME.
  EXPECT_EQ(global_excludes_path(env), temp / ".config" / "git" / "ignore");
}

}  // namespace
}  // namespace tavlo::app::indexing
