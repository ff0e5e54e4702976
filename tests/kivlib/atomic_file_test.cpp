// The atomic file writer: what stands at the target and beside it after each
// way a write can go, and which leftovers the sweep takes away.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "kivlib.h"

namespace {

namespace fs = std::filesystem;

// Gives a test a directory of its own and removes it with its contents when the object goes out of
// scope. If mkdtemp fails, the path stays empty and operator/ would yield names at the root, such
// as "/f", so the tests assert a non-empty path before they use it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs this writable string.
    std::string tmpl = (fs::temp_directory_path() / "kivlib-atomic-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload does not throw on a failed removal, which would end the program if
    // it left a destructor.
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Creates or truncates the file. The unnamed stream is closed at the end of the statement, so the
// text is in the file when this returns.
void put(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string text_of(const std::string &path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return "<none>";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<none>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Links are listed under their own names, not resolved. A directory that cannot be opened gives an
// empty set.
std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// What the check saw of the temporary file.
struct Checked {
  int result = 0;
  int calls = 0;
  std::string temp, text;
};

// Records what it needs at once, because the temporary is renamed or removed by the time the write
// returns. The value it hands back is set beforehand by the test: 0 lets the write go on, an errno
// value stops it.
int check(const char *temp, void *context) {
  auto *c = static_cast<Checked *>(context);
  ++c->calls;
  c->temp = temp;
  c->text = text_of(temp);
  return c->result;
}

// A file size limit makes the write itself fail, as a full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    // Going over the limit raises SIGXFSZ, which by default kills the process. With the signal
    // ignored, the write fails with EFBIG instead.
    old_signal_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    // Only the soft limit changes. An unprivileged process could not raise a lowered hard limit
    // again in the destructor.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // The limit is restored before the signal handler, so the small limit is never in force with
    // the deadly default.
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  void (*old_signal_)(int) = nullptr;
};

// One row of the table: how the directory is set up, how the writer is called, and what must be
// found afterwards. The text written is "new text", 8 bytes, so a size limit of 4 cuts it short.
struct WriteCase {
  const char *name;
  std::function<void(const TempDir &)> before;  // what stands in the directory
  const char *path;                             // written, relative to the directory
  // With 0 a file written successfully is expected to have mode 0600.
  unsigned int mode;
  int follow_link;
  int check_result;   // -1: no check
  rlim_t size_limit;  // 0: none
  // The writer's return value itself: 0 or an errno value.
  int result;
  const char *shown;            // what reading "f" gives afterwards
  const char *link_target;      // "f" is still this link, or nullptr: a regular file
  std::set<std::string> names;  // the directory afterwards: no temporary left
};

// The initialisers are positional, so a field added or moved in WriteCase shifts the values in
// each row.
const WriteCase kWrites[] = {
    {"new file", [](const TempDir &) {}, "f", 0, 0, -1, 0, 0, "new text", nullptr, {"f"}},
    {"replaces the old file",
     [](const TempDir &d) { put(d / "f", "old"); },
     "f",
     0,
     0,
     -1,
     0,
     0,
     "new text",
     nullptr,
     {"f"}},
    {"asked mode", [](const TempDir &) {}, "f", 0644, 0, -1, 0, 0, "new text", nullptr, {"f"}},
    {"check lets it through",
     [](const TempDir &d) { put(d / "f", "old"); },
     "f",
     0,
     0,
     0,
     0,
     0,
     "new text",
     nullptr,
     {"f"}},
    {"check refuses: old file stays",
     [](const TempDir &d) { put(d / "f", "old"); },
     "f",
     0,
     0,
     EIO,
     0,
     EIO,
     "old",
     nullptr,
     {"f"}},
    {"write fails: old file stays",
     [](const TempDir &d) { put(d / "f", "old"); },
     "f",
     0,
     0,
     -1,
     4,
     EFBIG,
     "old",
     nullptr,
     {"f"}},
    {"rename fails: the directory there stays",
     [](const TempDir &d) { fs::create_directory(d / "f"); },
     "f",
     0,
     0,
     -1,
     0,
     EISDIR,
     "<none>",
     nullptr,
     {"f"}},
    {"no directory to write in",
     [](const TempDir &) {},
     "missing/f",
     0,
     0,
     -1,
     0,
     ENOENT,
     "<none>",
     nullptr,
     {}},
    {"link followed: the link stays",
     [](const TempDir &d) {
       // The link text "real" is relative and resolves against the link's own directory, whatever
       // the current directory is.
       put(d / "real", "old");
       fs::create_symlink("real", d / "f");
     },
     "f",
     0,
     1,
     -1,
     0,
     0,
     "new text",
     "real",
     {"f", "real"}},
    {"link not followed: the link goes, its file stays",
     [](const TempDir &d) {
       // The rename replaces the name "f" itself, so "f" ends as a regular file and "real" remains
       // beside it.
       put(d / "real", "old");
       fs::create_symlink("real", d / "f");
     },
     "f",
     0,
     0,
     -1,
     0,
     0,
     "new text",
     nullptr,
     {"f", "real"}},
    {"dangling link followed: its file is made",
     [](const TempDir &d) { fs::create_symlink("real", d / "f"); },
     "f",
     0,
     1,
     -1,
     0,
     0,
     "new text",
     "real",
     {"f", "real"}},
    {"link loop",
     [](const TempDir &d) {
       // f points to g and g back to f, so resolving never reaches a file. Both links must survive
       // the failed write.
       fs::create_symlink("g", d / "f");
       fs::create_symlink("f", d / "g");
     },
     "f",
     0,
     1,
     -1,
     0,
     ELOOP,
     "<none>",
     "g",
     {"f", "g"}},
};

// googletest finds this by argument type and prints the row's name instead of its raw bytes.
void PrintTo(const WriteCase &c, std::ostream *os) {
  *os << c.name;
}

class AtomicWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(AtomicWrite, LeavesOneWholeFileAndNoTemporary) {
  const WriteCase &c = GetParam();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  c.before(dir);
  Checked checked;
  checked.result = c.check_result;
  const atomic_file_options options{c.mode, c.follow_link, c.check_result >= 0 ? check : nullptr,
                                    &checked};
  const std::string text = "new text";
  int result;
  {
    // The limit covers the whole process, so the block ends before the expectations, whose output
    // may itself go to a file.
    FileSizeLimit limit(c.size_limit != 0 ? c.size_limit : RLIM_INFINITY);
    const mode_t umask_before = umask(022);  // the default mode is the temporary's, under the umask
    result = atomic_file_write((dir / c.path).c_str(), text.data(), text.size(), &options);
    umask(umask_before);
  }
  EXPECT_EQ(result, c.result) << std::strerror(result);
  EXPECT_EQ(text_of(dir / "f"), c.shown);
  EXPECT_EQ(names_in(dir.path()), c.names);
  std::error_code ec;
  // read_symlink looks at the link itself. The other branch uses symlink_status, which does not
  // follow links either, so a link left in place cannot pass for a regular file; a directory or a
  // missing "f" skips the mode check.
  if (c.link_target != nullptr) {
    EXPECT_EQ(fs::read_symlink(dir / "f", ec).string(), c.link_target);
  } else if (fs::is_regular_file(fs::symlink_status(dir / "f"))) {
    struct stat st {};
    ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
    // After a failure the old file stands here, with whatever mode put() gave it.
    if (c.result == 0) {
      EXPECT_EQ(st.st_mode & 07777, c.mode != 0 ? c.mode : 0600u);
    }
  }
  if (c.check_result >= 0) {
    ASSERT_EQ(checked.calls, 1);
    EXPECT_EQ(checked.text, text) << "the check sees the whole text, synced";
    // The temporary's name is the final file's path plus ".tmp." and six more characters, for
    // example "f.tmp.Ab12Cd". The prefix and the total length are checked separately because the
    // six characters vary.
    const std::string beside =
        (c.follow_link && c.link_target ? dir / c.link_target : dir / c.path) + ".tmp.";
    EXPECT_EQ(checked.temp.rfind(beside, 0), 0u) << checked.temp;
    EXPECT_EQ(checked.temp.size(), beside.size() + 6) << checked.temp;
  }
}

// Test names may hold only letters, digits and underscores, so the rest is dropped: "new file"
// becomes "newfile". Two rows whose names differ only in spaces or punctuation would clash.
INSTANTIATE_TEST_SUITE_P(Cases, AtomicWrite, testing::ValuesIn(kWrites),
                         [](const testing::TestParamInfo<WriteCase> &info) {
                           std::string name;
                           for (const char *p = info.param.name; *p != 0; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

// A link pointing into another directory: the temporary goes beside the
// file the link names, so the rename stays within one file system.
TEST(AtomicWriteLinks, AbsoluteLinkIntoAnotherDirectoryWritesBesideItsFile) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  fs::create_directory(dir / "sub");
  put(dir / "sub/real", "old");
  fs::create_symlink(dir / "sub/real", dir / "f");
  Checked checked;
  const atomic_file_options options{0, 1, check, &checked};
  ASSERT_EQ(atomic_file_write((dir / "f").c_str(), "new", 3, &options), 0);
  // The prefix is the link's target, not "f", which shows that the temporary was made in "sub".
  EXPECT_EQ(checked.temp.rfind(dir / "sub/real.tmp.", 0), 0u) << checked.temp;
  EXPECT_EQ(text_of(dir / "sub/real"), "new");
  EXPECT_EQ(names_in(dir / "sub"), (std::set<std::string>{"real"}));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "f")));
}

// Only regular files under exactly the temporary name's form go, whether
// the path names its directory or lies in the current one.
TEST(AtomicSweep, TakesOnlyTheTargetsStaleTemporaries) {
  for (bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "relative path" : "path with directory");
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    put(dir / "f", "kept");
    // This name and the next have the full form, the target's name, ".tmp." and six characters,
    // and are the only two entries that must go.
    put(dir / "f.tmp.Ab12Cd", "torn");
    put(dir / "f.tmp.zz99yy", "torn");
    put(dir / "f.tmp.Ab12C", "too short");
    put(dir / "f.tmp.Ab12Cde", "too long");
    put(dir / "f.tmpxAb12Cd", "other infix");
    put(dir / "g.tmp.Ab12Cd", "another file's");
    put(dir / "ff.tmp.Ab12Cd", "another file's");
    // The directory and the link have names of the right form and must stay because they are not
    // regular files.
    fs::create_directory(dir / "f.tmp.Xy34Zw");
    fs::create_symlink("f", dir / "f.tmp.Qw12Er");
    bool reported = false;
    // Sets the flag on any report, so the test also shows that entries passed over are not
    // reported as errors.
    auto report = [](const char *, int, void *context) { *static_cast<bool *>(context) = true; };
    if (relative) {
      // The current directory belongs to the whole process, so it is put back before TempDir
      // removes the one it points to.
      const fs::path here = fs::current_path();
      fs::current_path(dir.path());
      atomic_file_sweep("f", report, &reported);
      fs::current_path(here);
    } else {
      atomic_file_sweep((dir / "f").c_str(), report, &reported);
    }
    EXPECT_FALSE(reported);
    EXPECT_EQ(
        names_in(dir.path()),
        (std::set<std::string>{"f", "f.tmp.Ab12C", "f.tmp.Ab12Cde", "f.tmpxAb12Cd", "g.tmp.Ab12Cd",
                               "ff.tmp.Ab12Cd", "f.tmp.Xy34Zw", "f.tmp.Qw12Er"}));
  }
}

// A temporary a crash left behind is of the form the sweep takes.
TEST(AtomicSweep, TakesWhatACheckInterruptedLeft) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The check sees the temporary in place; a copy under its name stands in
  // for a process killed at that moment.
  auto keep = [](const char *temp, void *context) {
    *static_cast<std::string *>(context) = temp;
    // Refusing makes the writer remove its temporary, but by then the name has been copied out and
    // can be used again below.
    return EIO;
  };
  std::string temp;
  const atomic_file_options options{0, 0, keep, &temp};
  ASSERT_EQ(atomic_file_write((dir / "f").c_str(), "x", 1, &options), EIO);
  put(temp, "torn");
  // Exactly one entry shows that the refused write left neither a target nor a temporary of its
  // own, so the sweep has only the copy to take.
  ASSERT_EQ(names_in(dir.path()).size(), 1u);
  // The sweep is also called here without a report callback.
  atomic_file_sweep((dir / "f").c_str(), nullptr, nullptr);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
