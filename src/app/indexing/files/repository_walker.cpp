/*
 * Walks a folder tree depth first and hands the visitor each entry that the ignore rules let
 * through. Rules are read folder by folder: those above the root once, before the walk, and those
 * of the root and the folders below it as the walk enters them, on a stack that is popped on the
 * way out. Each entry is judged against that stack from the deepest folder outward, then the
 * folders above the root, then the user's global excludes. The visitor's answer travels back
 * through the recursion, so one false ends everything.
 */
#include "app/indexing/files/repository_walker.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/indexing/files/ignore_rules.h"

namespace tavlo::app::indexing {
namespace {

namespace fs = std::filesystem;

// Nullopt means the file could not be opened. An empty file still gives an empty string: inserting
// no characters sets only the stream's fail bit, and the text is taken regardless.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// Uses lstat, so a dangling link counts as existing.
bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The rules of one folder: its own ignore files and, for a git work tree's top, its exclude file.
struct Level {
  std::string prefix;     // prepended to a walk-relative path (folders above the root)
  std::size_t strip = 0;  // characters of the walk-relative path dropped first
  IgnoreRules dot_ignore;
  IgnoreRules gitignore;
  IgnoreRules exclude;
  bool has_git = false;
};

Level read_level(const std::string& dir) {
  Level level;
  if (auto text = read_small_file(dir + "/.ignore")) level.dot_ignore = IgnoreRules::parse(*text);
  if (auto text = read_small_file(dir + "/.gitignore")) level.gitignore = IgnoreRules::parse(*text);
  // Any kind of entry counts, so a ".git" that is a plain file also marks a work tree; the exclude
  // file below it then fails to open and its rules stay empty.
  level.has_git = exists_no_follow(dir + "/.git");
  if (level.has_git)
    if (auto text = read_small_file(dir + "/.git/info/exclude"))
      level.exclude = IgnoreRules::parse(*text);
  return level;
}

class Walker {
 public:
  // Trailing slashes must go before the root is used: lstat on "link/" would follow the link,
  // while "link" reports the link itself. A lone "/" is kept. The visitor is held by reference and
  // has to outlive the walker.
  Walker(const fs::path& root, const EnvironmentLookup& env,
         const std::function<bool(const WalkEntry&)>& visit)
      : root_(root.string()), visit_(visit) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    add_parent_levels();
    if (auto path = global_excludes_path(env))
      if (auto text = read_small_file(*path)) global_ = IgnoreRules::parse(*text);
  }

  void run() {
    WalkEntry entry{root_, "", WalkEntryType::other, std::nullopt};
    struct stat st {};
    if (::lstat(root_.c_str(), &st) != 0) {
      entry.error = std::error_code(errno, std::generic_category()).message();
      visit_(entry);
      return;
    }
    entry.type = type_of(st.st_mode);
    // A root that is a file or a symbolic link is visited, but nothing below it is.
    if (!visit_(entry) || entry.type != WalkEntryType::directory) return;
    levels_.push_back(read_level(root_));
    if (levels_.back().has_git) any_git_ = true;
    walk_dir(root_, "");
  }

 private:
  static WalkEntryType type_of(mode_t mode) {
    if (S_ISREG(mode)) return WalkEntryType::file;
    if (S_ISDIR(mode)) return WalkEntryType::directory;
    if (S_ISLNK(mode)) return WalkEntryType::symlink;
    return WalkEntryType::other;
  }

  void add_parent_levels() {
    std::error_code ec;
    const fs::path canonical = fs::canonical(root_, ec);
    // Without a canonical path there are no parent rules; run() still reports a missing root
    // through its own lstat.
    if (ec) return;
    std::vector<fs::path> parents;
    for (fs::path p = canonical.parent_path(); !p.empty(); p = p.parent_path()) {
      parents.push_back(p);
      // The parent of "/" is "/" itself, so without this the loop would never end.
      if (p == p.parent_path()) break;
    }
    // Deepest first, as they are consulted from the root upward.
    const std::string root_text = canonical.string();
    for (const fs::path& parent : parents) {
      std::string dir = parent.string();
      Level level = read_level(dir);
      // For the root /home/u/repo/sub and the parent /home/u/repo, 13 characters are skipped and
      // the prefix becomes "sub/", so "a.txt" is matched there as "sub/a.txt". "/" already ends in
      // its separator, hence 1.
      const std::size_t skip = dir == "/" ? 1 : dir.size() + 1;
      level.prefix = root_text.substr(skip) + "/";
      if (level.has_git) any_git_ = true;
      parent_levels_.push_back(std::move(level));
    }
  }

  // Rewrites the path as seen from the folder owning the rules. For the level of "src", strip is 4
  // and "src/a.cpp" is matched as "a.cpp".
  static IgnoreVerdict match_level(const IgnoreRules& rules, const Level& level,
                                   std::string_view relative, bool is_dir) {
    if (rules.empty()) return IgnoreVerdict::none;
    const std::string_view own = relative.substr(std::min(level.strip, relative.size()));
    if (level.prefix.empty()) return rules.match(own, is_dir);
    return rules.match(level.prefix + std::string(own), is_dir);
  }

  // Kind outranks depth: the three verdicts are gathered separately, so a ".ignore" far up still
  // beats a ".gitignore" beside the entry. Within one kind the deepest folder with a verdict wins.
  bool ignored(std::string_view relative, bool is_dir) const {
    IgnoreVerdict dot = IgnoreVerdict::none;
    IgnoreVerdict git = IgnoreVerdict::none;
    IgnoreVerdict exclude = IgnoreVerdict::none;
    bool saw_git = false;
    auto consult = [&](const Level& level) {
      if (dot == IgnoreVerdict::none) dot = match_level(level.dot_ignore, level, relative, is_dir);
      // Git rules count only inside a work tree, which any_git_ knows before the loop reaches its
      // top.
      if (any_git_ && !saw_git) {
        if (git == IgnoreVerdict::none) git = match_level(level.gitignore, level, relative, is_dir);
        if (exclude == IgnoreVerdict::none)
          exclude = match_level(level.exclude, level, relative, is_dir);
      }
      // Set after this level's own rules were consulted: the work tree's top still counts, the
      // folders above it do not. A nested repository is thus cut off from the outer one's git
      // rules.
      saw_git = saw_git || level.has_git;
    };
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) consult(*it);
    for (const Level& level : parent_levels_) consult(level);
    IgnoreVerdict verdict = dot;
    if (verdict == IgnoreVerdict::none) verdict = git;
    if (verdict == IgnoreVerdict::none) verdict = exclude;
    if (verdict == IgnoreVerdict::none && any_git_ && !global_.empty())
      verdict = global_.match(relative, is_dir);
    return verdict == IgnoreVerdict::ignore;
  }

  // Answers false when the visitor stopped the walk.
  bool walk_dir(const std::string& dir, const std::string& relative_dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), &::closedir);
    if (!handle) {
      // The folder was already visited as an ordinary entry, so the visitor meets it a second
      // time, now with the error. Its answer decides whether the siblings are still walked.
      WalkEntry entry{dir, relative_dir, WalkEntryType::directory,
                      std::error_code(errno, std::generic_category()).message()};
      return visit_(entry);
    }
    struct Child {
      std::string name;
      unsigned char d_type;
    };
    std::vector<Child> children;
    while (const dirent* d = ::readdir(handle.get())) {
      if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
      children.push_back({d->d_name, d->d_type});
    }
    // Closed before descending, so that a deep tree does not hold one open descriptor per level.
    handle.reset();
    // Sorts siblings by bare name, not full path: "a/x" comes before "a.txt", although "." sorts
    // before "/".
    std::ranges::sort(children, {}, &Child::name);
    for (const Child& child : children) {
      WalkEntry entry;
      entry.path = dir + "/" + child.name;
      entry.relative = relative_dir.empty() ? child.name : relative_dir + "/" + child.name;
      switch (child.d_type) {
        case DT_REG:
          entry.type = WalkEntryType::file;
          break;
        case DT_DIR:
          entry.type = WalkEntryType::directory;
          break;
        case DT_LNK:
          entry.type = WalkEntryType::symlink;
          break;
        // Some file systems do not fill in d_type; only then is an lstat spent on the entry.
        case DT_UNKNOWN: {
          struct stat st {};
          entry.type =
              ::lstat(entry.path.c_str(), &st) == 0 ? type_of(st.st_mode) : WalkEntryType::other;
          break;
        }
        default:
          entry.type = WalkEntryType::other;
      }
      const bool is_dir = entry.type == WalkEntryType::directory;
      // Skipping a folder here also leaves its ignore files unread, so nothing inside can bring
      // its contents back.
      if (ignored(entry.relative, is_dir)) continue;
      if (!visit_(entry)) return false;
      if (!is_dir) continue;
      Level level = read_level(entry.path);
      // The extra 1 drops the "/" after the folder's name.
      level.strip = entry.relative.size() + 1;
      const bool had_git = any_git_;
      if (level.has_git) any_git_ = true;
      levels_.push_back(std::move(level));
      const bool go_on = walk_dir(entry.path, entry.relative);
      levels_.pop_back();
      // Restored so that a nested repository does not switch on git rules for its siblings.
      any_git_ = had_git;
      if (!go_on) return false;
    }
    return true;
  }

  std::string root_;
  const std::function<bool(const WalkEntry&)>& visit_;
  std::vector<Level> parent_levels_;  // the folders above the root, nearest first
  std::vector<Level> levels_;         // the root and the folders being walked, outermost first
  IgnoreRules global_;
  bool any_git_ = false;
};

// The key is compared without regard to case, and blanks around it and the value are dropped: "
// ExcludesFile = ~/ignore" gives "~/ignore". A carriage return is trimmed as well, since getline
// removes only the line feed.
std::optional<std::string> excludes_file_setting(const std::string& config) {
  std::istringstream lines(config);
  std::string line;
  std::optional<std::string> found;
  while (std::getline(lines, line)) {
    std::string_view view(line);
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
    constexpr std::string_view kKey = "excludesfile";
    if (view.size() < kKey.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < kKey.size(); ++i)
      same = same && std::tolower(static_cast<unsigned char>(view[i])) == kKey[i];
    if (!same) continue;
    view.remove_prefix(kKey.size());
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
    // Also turns away longer keys that merely begin with the same letters.
    if (!view.starts_with('=')) continue;
    view.remove_prefix(1);
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
    while (!view.empty() && (view.back() == ' ' || view.back() == '\t' || view.back() == '\r'))
      view.remove_suffix(1);
    if (!view.empty()) return std::string(view);
  }
  return found;
}

}  // namespace

EnvironmentLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    // Copied at once, as a later change to the environment may invalidate getenv's pointer. A
    // variable set to nothing gives an empty string, not nullopt.
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
  };
}

std::optional<fs::path> global_excludes_path(const EnvironmentLookup& env) {
  const std::optional<std::string> home = env("HOME");
  std::optional<std::string> xdg = env("XDG_CONFIG_HOME");
  // An empty XDG_CONFIG_HOME counts as unset, so ~/.config is used.
  if (xdg && xdg->empty()) xdg.reset();
  auto expand = [&](std::string path) -> std::optional<fs::path> {
    if (path.starts_with("~/")) {
      if (!home) return std::nullopt;
      // Keeps the slash: with HOME=/home/u, "~/x" becomes "/home/u/x".
      path = *home + path.substr(1);
    }
    return fs::path(path);
  };
  if (home)
    if (auto text = read_small_file(fs::path(*home) / ".gitconfig"))
      if (auto setting = excludes_file_setting(*text)) return expand(*setting);
  std::optional<fs::path> config_dir;
  if (xdg)
    config_dir = fs::path(*xdg);
  else if (home)
    config_dir = fs::path(*home) / ".config";
  if (!config_dir) return std::nullopt;
  if (auto text = read_small_file(*config_dir / "git" / "config"))
    if (auto setting = excludes_file_setting(*text)) return expand(*setting);
  // Returned without checking that the file exists; the walker treats an unreadable one as no
  // global rules.
  return *config_dir / "git" / "ignore";
}

void walk_repository(const fs::path& root, const EnvironmentLookup& env,
                     const std::function<bool(const WalkEntry&)>& visit) {
  Walker(root, env, visit).run();
}

}  // namespace tavlo::app::indexing
