// The store under power loss: a child process writes the store over and over
// and is killed at a random moment. Afterwards the file always loads and
// holds one whole version (never an empty or half-written one, never one
// older than a version already seen), and the temporary files left behind
// neither stand in the way of the next write nor outlive its load.
#include <gtest/gtest.h>
#include <mxml.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "kivlib.h"
#include "pop3lib.h"
#include "pop3lib_internal.h"

namespace {

constexpr int kRuns = 30;
constexpr time_t kBase = 1700000000;
constexpr long kPerRun = 1000000;  // versions of one child never reach the next run's

time_t g_clock = kBase;

pop3lib_konto *make_konto() {
  auto *k = static_cast<pop3lib_konto *>(SLAB_CALLOC(1, sizeof(pop3lib_konto)));
  k->server = SLAB_STRDUP("pop.example.org");
  k->user = SLAB_STRDUP("anna");
  k->password = SLAB_STRDUP("");
  return k;
}

void release_konto(pop3lib_konto *k) {
  SLAB_FREE(k->server);
  SLAB_FREE(k->user);
  SLAB_FREE(k->password);
  SLAB_FREE(k);
}

// The child: version v stamps the account with kBase + v and adds entry
// "m<v>"; each version is written at once. Never returns.
[[noreturn]] void write_forever(const std::string &path, long first) {
  uids_set_file(path.c_str());
  uids_set_clock([]() -> time_t { return g_clock; });
  uids_init();
  pop3lib_konto *k = make_konto();
  uids_is_invisible(k, "");  // adding needs a loaded store
  for (long v = first; v < first + kPerRun; ++v) {
    g_clock = kBase + v;
    uids_add(k, ("m" + std::to_string(v)).c_str(), UIDS_MARK_READ);
    uids_set_accounts_timestamp(k);
    uids_save(1);
  }
  _exit(0);
}

struct Version {
  bool whole = false;
  long number = -1;
  std::string problem;
};

// Reads the file as a whole version: the account's stamp names the version,
// its entry must be there, and the entry count must match the entries.
Version read_version(const std::string &path) {
  Version v;
  FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    v.problem = "no file";
    return v;
  }
  mxml_node_t *top = mxmlLoadFile(nullptr, f, MXML_NO_CALLBACK);
  std::fclose(f);
  mxml_node_t *account =
      top ? mxmlFindElement(top, top, "account", nullptr, nullptr, MXML_DESCEND) : nullptr;
  mxml_node_t *uids =
      account ? mxmlFindElement(account, account, "uids", nullptr, nullptr, MXML_DESCEND) : nullptr;
  const char *stamp = account ? mxmlElementGetAttr(account, "timestamp") : nullptr;
  if (top == nullptr || uids == nullptr || stamp == nullptr) {
    v.problem = top == nullptr ? "does not load" : "account, entries or stamp missing";
    mxmlDelete(top);
    return v;
  }
  v.number = std::atol(stamp) - kBase;
  const std::string name = "m" + std::to_string(v.number);
  int entries = 0;
  bool named = false;
  for (mxml_node_t *u = mxmlFindElement(uids, uids, "uid", nullptr, nullptr, MXML_DESCEND_FIRST);
       u != nullptr; u = mxmlFindElement(u, uids, "uid", nullptr, nullptr, MXML_NO_DESCEND)) {
    ++entries;
    const char *n = mxmlElementGetAttr(u, "name");
    named |= n != nullptr && name == n;
  }
  const char *number = mxmlElementGetAttr(uids, "number");
  v.whole = named && number != nullptr && std::atoi(number) == entries;
  if (!v.whole)
    v.problem = "entries do not match the stamp " + std::string(stamp) + ", " + std::to_string(entries) +
                " entries, number " + (number ? number : "(none)");
  mxmlDelete(top);
  return v;
}

// Temporary files of the store beside it.
int temp_files(const std::string &dir) {
  int n = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    n += e.path().filename().string().rfind("maild.xml.tmp", 0) == 0 ? 1 : 0;
  return n;
}

class PowerLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pop3lib-power-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/maild.xml";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_, path_;
};

TEST_F(PowerLoss, KilledWriterLeavesAWholeVersion) {
  std::mt19937 random(20240601);
  std::uniform_int_distribution<int> moment_us(0, 30000);
  long seen = -1;
  int torn_temp_files = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) write_forever(path_, (run + 1) * kPerRun);
    // The kill lands in the middle of the writing, however slowly the child
    // starts (under valgrind, say): after its first version is in.
    for (int i = 0; i < 1000 && read_version(path_).number < (run + 1) * kPerRun; ++i) usleep(10000);
    usleep(static_cast<useconds_t>(moment_us(random)));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed";
    torn_temp_files += temp_files(dir_) > 0 ? 1 : 0;
    EXPECT_FALSE(std::filesystem::exists(path_ + ".bad")) << "the store found its own file unreadable";
    const Version v = read_version(path_);
    ASSERT_TRUE(v.whole) << v.problem;
    EXPECT_GE(v.number, std::max(seen, (run + 1) * kPerRun)) << "an older version came back";
    seen = v.number;
  }
  std::printf("%d of %d kills left a temporary file behind\n", torn_temp_files, kRuns);

  // A clean writer after all the kills still gets its version in.
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uids_set_file(path_.c_str());
    uids_set_clock([]() -> time_t { return g_clock; });
    g_clock = kBase + 99 * kPerRun;
    pop3lib_konto *k = make_konto();
    uids_init();
    uids_is_invisible(k, "");
    uids_add(k, ("m" + std::to_string(99 * kPerRun)).c_str(), UIDS_MARK_READ);
    uids_set_accounts_timestamp(k);
    uids_save(1);
    uids_exit();
    release_konto(k);  // a memory checker watches this child's exit too
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const Version last = read_version(path_);
  EXPECT_TRUE(last.whole) << last.problem;
  EXPECT_EQ(last.number, 99 * kPerRun);
  EXPECT_EQ(temp_files(dir_), 0) << "temporary files left by the kills stay";
}

}  // namespace
