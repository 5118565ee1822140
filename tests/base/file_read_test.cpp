// The one whole-file reader: whatever stands where a file is expected answers at once with a text
// naming the file, and nothing is read past the limit of its kind.

#include "base/file_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "base/unique_fd.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;

// The second member is the noun in the refusal text, as in "exceeds the 1 KiB limit for test
// files".
constexpr FileReadLimit kLimit{1024, "test files"};

TEST(FileRead, ReadsRegularFilesWholeUpToTheLimit) {
  testing::TempDir dir;
  std::string binary;
  // Runs through all byte values, NUL and line ends included, so a reader that stops at one of
  // them or translates it would show.
  for (int i = 0; i < 200'000; ++i) binary.push_back(static_cast<char>(i % 256));
  testing::put_file(dir / "blob", binary);
  // The limit is inclusive: a file of exactly that size is read whole.
  EXPECT_EQ(read_file(dir / "blob", FileReadLimit{binary.size(), "blobs"}), binary);
  testing::put_file(dir / "empty", "");
  EXPECT_EQ(read_file(dir / "empty", kLimit), "");
  testing::put_file(dir / "exact", std::string(kLimit.max_bytes, 'x'));
  EXPECT_EQ(read_file(dir / "exact", kLimit)->size(), kLimit.max_bytes);

  const auto present = read_file_if_exists(dir / "blob", FileReadLimit{binary.size(), "blobs"});
  // Two layers: the outer result tells whether the lookup failed, the inner optional whether there
  // was a file.
  ASSERT_TRUE(present && present->has_value());
  EXPECT_EQ(**present, binary);
  const auto absent = read_file_if_exists(dir / "missing", kLimit);
  // A missing file is a success without content here, whereas read_file reports it as an error.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  // Mapped, the same bytes, also once moved; an empty file maps to no bytes.
  auto mapped = map_file_if_exists(dir / "blob", FileReadLimit{binary.size(), "blobs"});
  ASSERT_TRUE(mapped && mapped->has_value());
  EXPECT_EQ((*mapped)->bytes(), binary);
  // The mapping passes to the new object and the source is left without bytes, so just one object
  // goes on holding it.
  MappedFile moved = std::move(**mapped);
  EXPECT_EQ(moved.bytes(), binary);
  EXPECT_TRUE((*mapped)->bytes().empty());
  // Assigning an object to itself must keep the mapping; an assignment that first released its own
  // would lose the bytes.
  moved = std::move(moved);
  EXPECT_EQ(moved.bytes(), binary);
  auto empty = map_file_if_exists(dir / "empty", kLimit);
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->bytes().empty());
  // value() throws if the call failed, so this line also checks that absence is not reported as an
  // error.
  EXPECT_TRUE(map_file_if_exists(dir / "missing", kLimit).value() == std::nullopt);
}

// A written file is checked a piece at a time: the answer is the whole comparison's, wherever
// the files differ, and what is not a regular file is refused as a read refuses it.
TEST(FileRead, AnOpenFileHoldsExactlyTheBytesOrNot) {
  testing::TempDir dir;
  // The extra 17 bytes leave a short last piece, so the comparison must also handle an end that
  // falls inside a piece.
  std::string big(3 * 1024 * 1024 + 17, 'b');  // more than one piece
  std::string big_changed_last = big;
  // With the only difference in the last byte, a comparison that stops after the first piece would
  // wrongly say the files match.
  big_changed_last.back() = 'c';
  struct Case {
    const char* name;
    std::string on_disk;
    std::string expected;
    bool holds;
  };
  const Case cases[] = {
      {"same", "note text\n", "note text\n", true},
      {"empty", "", "", true},
      {"shorter on disk", "note", "note text", false},
      {"longer on disk", "note text", "note", false},
      {"same length, other bytes", "note text", "note test", false},
      {"several pieces, same", big, big, true},
      {"several pieces, the last byte differs", big, big_changed_last, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::put_file(dir / "written", c.on_disk);
    // Opened anew for each case, so the comparison starts at offset 0.
    const int fd = ::open((dir / "written").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto holds = open_file_holds(fd, "written", c.expected);
    ::close(fd);
    // Different content is a successful answer of false; an error is kept for a file that cannot
    // be compared.
    ASSERT_TRUE(holds) << holds.error().message;
    EXPECT_EQ(*holds, c.holds);
  }
  // A directory can be opened for reading, so the refusal has to come from a check on the open
  // descriptor. The message uses the label passed in, not a path.
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto folder = open_file_holds(fd, "folder", "");
  ::close(fd);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Is a directory (os error 21): folder");
}

TEST(FileRead, AnythingButARegularFileWithinTheLimitIsRefusedAtOnceNamingTheFile) {
  testing::TempDir dir;
  const std::string d = dir.path().string();
  // One thing that may stand at the path, with the function that puts it there and the refusal it
  // must produce.
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> make;  // false: cannot be made here (skipped)
    std::string message;                        // with "{}" for the file's path
    ErrorKind kind;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) { return true; },
       "No such file or directory (os error 2): {}", ErrorKind::os},
      {"directory", [](const fs::path& p) { return fs::create_directory(p); },
       "Is a directory (os error 21): {}", ErrorKind::invalid_input},
      {"FIFO without a writer", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
       "Not a regular file: {}", ErrorKind::invalid_input},
      {"character device",
       [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0; },
       "Not a regular file: {}", ErrorKind::invalid_input},
      {"symbolic link to a regular file",
       [&](const fs::path& p) {
         // The link leads to a small regular file that would be readable by itself, so the refusal
         // can only be due to the link.
         testing::put_file(dir / "target", "t");
         fs::create_symlink(dir / "target", p);
         return true;
       },
       "Symbolic links are not followed: {}", ErrorKind::invalid_input},
      {"over the limit",
       [](const fs::path& p) {
         // 1,025 bytes, the smallest size that must be refused.
         testing::put_file(p, std::string(kLimit.max_bytes + 1, 'x'));
         return true;
       },
       "File too large: {} exceeds the 1 KiB limit for test files", ErrorKind::limit_exceeded},
      {"sparse gigabyte",
       [](const fs::path& p) {
         testing::put_file(p, "");
         // Sets a size of 2^30 bytes without writing data, so the file takes almost no disk space
         // and only its size stands out.
         fs::resize_file(p, std::uintmax_t{1} << 30);
         return true;
       },
       "File too large: {} exceeds the 1 KiB limit for test files", ErrorKind::limit_exceeded},
      {"below a file", [](const fs::path&) { return true; }, "Not a directory (os error 20): {}",
       ErrorKind::os},
  };
  testing::put_file(dir / "plain", "p");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This case needs a regular file as the parent, and that is the file "plain" made above; the
    // others get a name of their own in the temporary directory.
    const fs::path path = std::string(c.name) == std::string("below a file")
                              ? dir / "plain" / "x"
                              : dir / (std::string("f-") + c.name);
    if (!c.make(path)) {
      // errno is looked at directly after the failed call, before anything else can overwrite it.
      ASSERT_EQ(errno, EPERM) << "only a missing privilege may skip a case";
      continue;  // mknod of a device needs CAP_MKNOD
    }
    std::string expected = c.message;
    expected.replace(expected.find("{}"), 2, path.string());
    // Read, read if it exists, mapped if it exists.
    for (const int mode : {0, 1, 2}) {
      const bool if_exists = mode != 0;
      const auto start = std::chrono::steady_clock::now();
      // The three ways of reading are brought into one result type so that the same checks serve
      // them all. An absent file turns into "<nothing>", which no case expects as content.
      Result<std::string> read;
      if (mode == 1) {
        auto maybe = read_file_if_exists(path, kLimit);
        read = maybe ? Result<std::string>(maybe->value_or("<nothing>"))
                     : std::unexpected(maybe.error());
      } else if (mode == 2) {
        auto maybe = map_file_if_exists(path, kLimit);
        read = maybe ? Result<std::string>(*maybe ? std::string((*maybe)->bytes()) : "<nothing>")
                     : std::unexpected(maybe.error());
      } else {
        read = read_file(path, kLimit);
      }
      // A blocking open of a FIFO without a writer would wait forever, so the time bound shows
      // that the reader does not wait for one.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
      // Only "missing" counts as absent. A path below a plain file stays an error even for the
      // variants that allow absence.
      if (if_exists && std::string(c.name) == "missing") {
        EXPECT_EQ(read, "<nothing>");
        continue;
      }
      ASSERT_FALSE(read) << *read;
      EXPECT_EQ(read.error().message, expected);
      EXPECT_EQ(read.error().kind, c.kind);
    }
  }
}

// A file whose size says nothing of its content (as the kernel's own files) is still held to the
// limit while it is read: a file may grow after fstat.
// A read that stops at the size fstat gave must still hand over every byte after the offset,
// and one that starts past 0 never meets that size.
// The direct calls answer as libc's do: the bytes, or -1 with the errno libc would set.
TEST(FileRead, PlainCallsAnswerAsTheirLibcCallsDo) {
  testing::TempDir dir;
  testing::put_file(dir / "note", "bytes");
  // The target of the link is relative and resolves from the link's own directory, so it leads to
  // the file written above.
  fs::create_symlink("note", dir / "link");
  const int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);

  const int fd = plain_openat(dir_fd, "note", kFileReadOpenFlags);
  ASSERT_GE(fd, 0);
  char got[16];
  EXPECT_EQ(plain_read(fd, got, sizeof got), 5);
  EXPECT_EQ(std::string(got, 5), "bytes");
  // At the end of the file the answer is 0, which differs from the -1 of a failure.
  EXPECT_EQ(plain_read(fd, got, sizeof got), 0);
  EXPECT_EQ(plain_close(fd), 0);

  // The descriptor fd is already closed, and none of the opens in this table succeeds, so its
  // number is not handed out again and the last two rows meet a bad descriptor. The ELOOP row
  // shows that the open flags refuse a symbolic link as the last part of the path.
  const struct {
    std::function<long()> call;
    int libc_errno;
  } failures[] = {
      {[&] { return long{plain_openat(dir_fd, "missing", kFileReadOpenFlags)}; }, ENOENT},
      {[&] { return long{plain_openat(dir_fd, "link", kFileReadOpenFlags)}; }, ELOOP},
      {[&] { return long{plain_read(dir_fd, got, sizeof got)}; }, EISDIR},
      {[&] { return long{plain_read(fd, got, sizeof got)}; }, EBADF},
      {[&] { return long{plain_close(fd)}; }, EBADF},
  };
  for (std::size_t i = 0; i < std::size(failures); ++i) {
    // Cleared so that a value left by the row before cannot pass for this row's.
    errno = 0;
    EXPECT_EQ(failures[i].call(), -1) << "case " << i;
    EXPECT_EQ(errno, failures[i].libc_errno) << "case " << i;
  }
  ::close(dir_fd);
}

TEST(FileRead, AnOpenFileIsReadWholeFromItsOffsetAtEverySize) {
  testing::TempDir dir;
  // The sizes lie on, just below and just above 4,096, with a single byte and 1 MiB as the
  // extremes.
  for (const std::size_t size : {std::size_t{1}, std::size_t{4095}, std::size_t{4096},
                                 std::size_t{4097}, std::size_t{1} << 20}) {
    std::string bytes;
    // A period of 23 does not divide a power of two: 4,096 leaves a remainder of 2, so a block
    // read twice or put in the wrong place changes the letters.
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>('a' + i % 23));
    const fs::path path = dir / ("f" + std::to_string(size));
    testing::put_file(path, bytes);
    // The last offset is the end of the file, where the right answer is an empty string; substr
    // allows a start equal to the size.
    for (const std::size_t offset : {std::size_t{0}, std::size_t{1}, size / 2, size}) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::lseek(fd, static_cast<off_t>(offset), SEEK_SET), static_cast<off_t>(offset));
      const auto read = read_open_file(fd, "f", FileReadLimit{size, "files"});
      ::close(fd);
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, bytes.substr(offset)) << "size " << size << ", offset " << offset;
    }
  }
}

// A file a listing named regular is read without its fstat: whatever its size against the
// first read's buffer and against the limit, it answers what read_open_file answers, and a
// directory in its place gives the same refusal.
TEST(FileRead, AListedFileReadsAsAStatedOneReads) {
  testing::TempDir dir;
  // Opens the path twice because reading moves the offset of a descriptor; on a shared one the
  // second reader would start where the first stopped.
  auto both = [](const fs::path& path, const FileReadLimit& limit) {
    const int stated = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int listed = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(stated, 0);
    EXPECT_GE(listed, 0);
    auto want = read_open_file(stated, path.filename().string(), limit);
    auto got = read_open_listed_file(listed, path.filename().string(), limit);
    ::close(stated);
    ::close(listed);
    return std::pair(std::move(want), std::move(got));
  };
  // Three of the sizes surround 16,384, and the larger ones need more than one read of that
  // length.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{2'000}, std::size_t{16'383},
        std::size_t{16'384}, std::size_t{16'385}, std::size_t{40'000}, std::size_t{200'000}}) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>('a' + i % 23));
    const fs::path path = dir / ("f" + std::to_string(size));
    testing::put_file(path, bytes);
    // At the size, one above, one below, and 1. For an empty file the third is held at 0, since
    // the unsigned subtraction would wrap to a huge limit.
    for (const std::uint64_t limit : {std::uint64_t{size}, std::uint64_t{size + 1},
                                      std::uint64_t{size > 0 ? size - 1 : 0}, std::uint64_t{1}}) {
      const auto [want, got] = both(path, FileReadLimit{limit, "files"});
      const std::string where = "size " + std::to_string(size) + ", limit " + std::to_string(limit);
      // An ASSERT, because the branches below use the value or the error of both results, and that
      // is valid only when they agree.
      ASSERT_EQ(want.has_value(), got.has_value()) << where;
      if (want) {
        EXPECT_EQ(*got, bytes) << where;
      } else {
        EXPECT_EQ(got.error().message, want.error().message) << where;
        EXPECT_EQ(got.error().kind, want.error().kind) << where;
      }
    }
  }
  fs::create_directory(dir / "folder");
  const auto [want, got] = both(dir / "folder", kLimit);
  ASSERT_FALSE(want);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, want.error().message);
  EXPECT_EQ(got.error().kind, want.error().kind);
}

TEST(FileRead, TheLimitHoldsWhileReadingAFileThatGrows) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  // A precondition of the test: if fstat gave the real size, the refusal could come from the size
  // check and say nothing about the reading.
  ASSERT_EQ(st.st_size, 0) << "the size must not announce the content";
  const auto read = read_open_file(fd, "maps", FileReadLimit{64, "maps"});
  ::close(fd);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "File too large: maps exceeds the 64 bytes limit for maps");
  EXPECT_EQ(read.error().kind, ErrorKind::limit_exceeded);

  // Opened again because the refused read may have moved the offset of the first descriptor.
  const int again = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(again, 0);
  const auto whole = read_open_file(again, "maps", FileReadLimit{1 << 24, "maps"});
  ::close(again);
  ASSERT_TRUE(whole) << whole.error().message;
  // Shows that the content really is longer than the 64 bytes allowed above, so that refusal was
  // due to the limit.
  EXPECT_GT(whole->size(), 64u);
}

}  // namespace
}  // namespace tavlo
