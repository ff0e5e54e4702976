// The store's file: loading, replacing unreadable files, write spacing, the
// atomic write, account lookup and the clean-up of accounts no longer polled.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "uids_fixture.h"

namespace uidstest {
namespace {

// ---- loading ----------------------------------------------------------------

struct LoadCase {
  const char *name;
  const char *file;  // NULL: no file
  time_t clock;
  const char *dump_after;  // the file after the first loading operation
  // The exact bytes are expected, so "" for the empty file is not the same as NULL: the first asks
  // for a copy, the second for none.
  const char *bad_copy;    // expected maild.xml.bad, NULL: none
};

void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.name; }

// Defined ahead of the table on purpose. Objects in one source file are initialised in order, and
// the table stores this string's c_str(), which must already exist and stay valid.
const std::string kFresh = "email(version=1,removal_timestamp=" + T(kT0) + ")";

// Whatever cannot be read as a store gives the same fresh document, with the old bytes kept aside.
// A new document gets its removal stamp only if the clock is set. The control entity is refused
// because XML 1.0 has no character 1, not even as a reference.
const LoadCase kLoadCases[] = {
    {"missing", nullptr, kT0, kFresh.c_str(), nullptr},
    {"missing_clock_unset", nullptr, kUnset, "email(version=1)", nullptr},
    {"garbage", "this is not XML", kT0, kFresh.c_str(), "this is not XML"},
    {"empty", "", kT0, kFresh.c_str(), ""},
    {"cut_short", "<?xml version=\"1.0\"?><email version=\"1\"><account", kT0, kFresh.c_str(),
     "<?xml version=\"1.0\"?><email version=\"1\"><account"},
    // Cut short inside the declaration or the first tag, a file parses as no
    // store at all: set aside all the same.
    {"first_byte_only", "<", kT0, kFresh.c_str(), "<"},
    {"cut_in_the_declaration", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?", kT0,
     kFresh.c_str(), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?"},
    {"declaration_only", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n", kT0,
     kFresh.c_str(), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"},
    {"cut_in_the_first_tag", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<ema", kT0,
     kFresh.c_str(), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<ema"},
    {"blanks_only", "\n  \n", kT0, kFresh.c_str(), "\n  \n"},
    {"another_document", "<notes><note>x</note></notes>", kT0, kFresh.c_str(),
     "<notes><note>x</note></notes>"},
    {"control_entity", "<email version=\"1\"><account server=\"a&#x1;\" /></email>", kT0,
     kFresh.c_str(), "<email version=\"1\"><account server=\"a&#x1;\" /></email>"},
};

class LoadTest : public StoreTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTest, FirstLoadingOperation) {
  const LoadCase &c = GetParam();
  // The clock must be set before loading, because the fresh document is stamped from it.
  g_now = c.clock;
  if (c.file != nullptr) write_store(c.file);
  load();
  EXPECT_EQ(dump(), c.dump_after);
  if (c.bad_copy != nullptr)
    EXPECT_EQ(read_file(path_ + ".bad"), c.bad_copy);
  else
    EXPECT_FALSE(exists(path_ + ".bad"));
  // The temporary file of the write must be gone once loading returns.
  EXPECT_FALSE(exists(path_ + ".tmp"));
}

INSTANTIATE_TEST_SUITE_P(Files, LoadTest, ::testing::ValuesIn(kLoadCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(StoreTest, FileOfAnotherVersionLoadsUntouched) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?><email version=\"2\"><account "
      "server=\"pop.example.org\" user=\"anna\"><uids number=\"1\" next_ts=\"2\"><uid name=\"m1\" "
      "state=\"I\" ts=\"1\" /></uids></account></email>";
  // The version is not the one this library writes, yet the marks must be usable and the bytes
  // unchanged: another version is no reason to set a file aside.
  write_store(xml);
  pop3lib_konto *k = konto();
  EXPECT_EQ(uids_is_invisible(k, "m1"), 1);
  EXPECT_EQ(stored(), xml);  // loading alone writes nothing
}

// A file that cannot be set aside is not written over: the store stays
// unloaded, and its load error says why.
TEST_F(StoreTest, UnreadableFileThatCannotBeSetAsideStaysAsItIs) {
  ASSERT_EQ(mkdir((path_ + ".bad").c_str(), 0700), 0);
  write_file(path_ + ".bad/kept", "x");  // a folder in the way: rename fails
  write_store("<<<");
  load();
  EXPECT_GT(uids_last_load_error(), 0) << "after load";
  EXPECT_EQ(stored(), "<<<") << "after load";
  pop3lib_konto *k = konto();
  // With no document loaded the add has nowhere to put the mark and must say so with 0.
  EXPECT_EQ(uids_add(k, "m1", UIDS_MARK_READ), 0);
  // Even a forced save may not write here, or it would replace the unreadable file with an empty
  // store.
  uids_save(1);
  EXPECT_GT(uids_last_load_error(), 0);
  EXPECT_EQ(stored(), "<<<");
  EXPECT_EQ(read_file(path_ + ".bad/kept"), "x");
}

// A real store cut short at every byte: each cut either loads with every
// mark (what was cut held none) or is set aside whole and said; none reads
// as a store with marks missing.
TEST_F(StoreTest, StoreCutShortAtEveryByteIsSetAsideOrWhole) {
  pop3lib_konto *a = konto();
  pop3lib_konto *b = konto("pop.example.net", "bert");
  load();
  for (const char *uid : {"m1", "m2", "m3"}) ASSERT_EQ(uids_add(a, uid, UIDS_MARK_INVISIBLE), 1);
  ASSERT_EQ(uids_add(b, "n1", UIDS_MARK_INVISIBLE), 1);
  uids_save(1);
  const std::string whole = stored();
  ASSERT_GT(whole.size(), 100u);
  // Starts at one byte because the empty file has its own case in the table above, and stops one
  // byte short of the whole.
  for (size_t n = 1; n < whole.size(); ++n) {
    SCOPED_TRACE("cut after byte " + std::to_string(n) + ": " + whole.substr(0, n));
    // This has to come before the shortened file is written: releasing the document also writes
    // what is pending, which could replace the test's file. Removing the old bad copy keeps an
    // earlier cut from standing in for this one.
    uids_exit();
    std::filesystem::remove(path_ + ".bad");
    write_store(whole.substr(0, n));
    load();
    // Each call gives 1 for a mark that was found, so the sum is 4 for a complete store and 0 for
    // a fresh one. Anything between would mean that marks were lost without notice.
    const int kept = uids_is_invisible(a, "m1") + uids_is_invisible(a, "m2") +
                     uids_is_invisible(a, "m3") + uids_is_invisible(b, "n1");
    if (uids_last_load_error() == UIDS_LOAD_SET_ASIDE) {
      EXPECT_EQ(read_file(path_ + ".bad"), whole.substr(0, n));
      EXPECT_EQ(kept, 0);
    } else {
      EXPECT_EQ(uids_last_load_error(), 0);
      EXPECT_EQ(kept, 4) << "loaded with marks missing";
    }
  }
}

// Only one bad copy is kept, and the latest unreadable file takes the place of the earlier one.
TEST_F(StoreTest, BadCopyIsOverwrittenByTheNextUnreadableFile) {
  write_file(path_ + ".bad", "older junk");
  write_store("<<<");
  load();
  EXPECT_EQ(read_file(path_ + ".bad"), "<<<");
}

TEST_F(StoreTest, ExitReleasesAndTheNextOperationReadsTheFileAgain) {
  pop3lib_konto *k = konto();
  load();
  ASSERT_EQ(uids_add(k, "m1", UIDS_MARK_INVISIBLE), 1);
  uids_save(0);  // too soon after the fresh file: left pending
  uids_exit();
  // Adding a mark does not load the store by itself, so after the exit it has no document and
  // returns 0. The lookup that follows does load, and finding m1 shows that the exit wrote the
  // pending change.
  EXPECT_EQ(uids_add(k, "m2", UIDS_MARK_READ), 0) << "not loaded after exit";
  EXPECT_EQ(uids_is_invisible(k, "m1"), 1);
}

TEST_F(StoreTest, WrittenFileHasModeOwnerOnly) {
  load();
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---- write spacing ----------------------------------------------------------

struct SpacingCase {
  const char *name;
  time_t clock_at_save;  // the file was last written at kT0
  int force;
  bool written;
};

void PrintTo(const SpacingCase &c, std::ostream *os) { *os << c.name; }

// More than 1200 seconds must have passed: at 1200 the save waits, at 1201 it writes. A clock that
// was set back gives a negative distance and waits as well, and so does an unset clock. Force
// overrides all of this.
const SpacingCase kSpacingCases[] = {
    {"after_1200s", kT0 + 1200, 0, false},
    {"after_1201s", kT0 + 1201, 0, true},
    {"forced_at_once", kT0, 1, true},
    {"clock_unset", kUnset, 0, false},
    {"clock_unset_forced", kUnset, 1, true},
    {"clock_set_back", kT0 - 5000, 0, false},
};

class SpacingTest : public StoreTest, public ::testing::WithParamInterface<SpacingCase> {};

TEST_P(SpacingTest, SaveWritesOrLeavesPending) {
  const SpacingCase &c = GetParam();
  pop3lib_konto *k = konto();
  load();  // writes the fresh file at kT0
  const std::string before = stored();
  // Moved only after the load, so the last write stays fixed at kT0 and the case alone sets the
  // distance.
  g_now = c.clock_at_save;
  ASSERT_EQ(uids_add(k, "m1", UIDS_MARK_READ), 1);
  uids_save(c.force);
  EXPECT_EQ(stored() != before, c.written);
  // The exit ignores the spacing and the state of the clock, so the mark must be in the file in
  // every case, including those that waited.
  uids_exit();  // whatever is pending reaches the file now
  EXPECT_NE(dump().find("uid(name=m1"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Saves, SpacingTest, ::testing::ValuesIn(kSpacingCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A write made with no valid clock leaves no time to measure from. Ten seconds after the clock is
// set the next unforced save must therefore go through, although the spacing would normally hold
// it back.
TEST_F(StoreTest, ForcedWriteWithoutClockLetsTheNextUnforcedWriteThrough) {
  pop3lib_konto *k = konto();
  g_now = kUnset;
  load();  // forced write while the clock is not set
  g_now = kT0 + 10;
  uids_add(k, "m1", UIDS_MARK_READ);
  uids_save(0);
  EXPECT_NE(dump().find("uid(name=m1"), std::string::npos);
}

TEST_F(StoreTest, ExitWithNothingPendingDoesNotWrite) {
  load();
  // With the file gone, any write by the exit would bring it back and be noticed.
  std::filesystem::remove(path_);
  uids_exit();
  EXPECT_FALSE(exists(path_));
}

// Saving does not load the store, so even a forced save before the first load has nothing to write
// and must not create a file.
TEST_F(StoreTest, SaveWithoutDocumentTouchesNoFile) {
  uids_save(1);
  EXPECT_FALSE(exists(path_));
}

// ---- atomic write -----------------------------------------------------------

TEST_F(StoreTest, FailedWriteKeepsOldFileAndStaysPending) {
  write_store(one_account(""));
  const std::string old = stored();
  pop3lib_konto *k = konto();
  load();
  ASSERT_EQ(uids_add(k, "m1", UIDS_MARK_READ), 1);
  {
    // The limit ends with this scope, because the checks below need a descriptor to read the file.
    NoFreeDescriptor limit;  // the temporary file cannot be made
    uids_save(1);
  }
  EXPECT_EQ(stored(), old);
  // The clock has not moved since the failed attempt. An unforced save would otherwise retry at
  // once, so this shows that a failure starts the waiting time just as a success does.
  uids_save(0);  // the failed attempt counts for the spacing
  EXPECT_EQ(stored(), old);
  uids_exit();  // still pending: written now
  EXPECT_NE(dump().find("uid(name=m1"), std::string::npos);
}

TEST_F(StoreTest, FailedRenameKeepsWhatStandsAtThePath) {
  load();
  std::filesystem::remove(path_);
  // A regular file cannot be renamed onto a directory, so the write fails in its last step, after
  // the temporary file was made.
  std::filesystem::create_directories(path_ + "/occupied");  // rename cannot replace it
  pop3lib_konto *k = konto();
  uids_add(k, "m1", UIDS_MARK_READ);
  uids_save(1);
  EXPECT_TRUE(std::filesystem::is_directory(path_ + "/occupied"));
  // The failed save has to clear up its own temporary file, since no later step is sure to come
  // by.
  EXPECT_FALSE(exists(path_ + ".tmp")) << "temporary file left behind";
  // Frees the path, so the write at exit can show that the mark was still pending.
  std::filesystem::remove_all(path_);
  uids_exit();
  EXPECT_NE(dump().find("uid(name=m1"), std::string::npos);
}

TEST_F(StoreTest, DirectoryThatDoesNotExistYetGetsTheFileOnceItDoes) {
  const std::string sub = dir_ + "/later";
  const std::string file = sub + "/maild.xml";
  // The path is changed before the first load, so the store starts out in a directory that is not
  // there yet.
  uids_set_file(file.c_str());
  load();  // the fresh file cannot be written
  EXPECT_FALSE(exists(file));
  std::filesystem::create_directory(sub);
  // The fresh document failed to reach the file at load and stayed pending. The exit writes it
  // without any further change having been made.
  uids_exit();
  // A position of 0 means that the file starts with the XML declaration.
  EXPECT_EQ(read_file(file).rfind(kDecl, 0), 0u);
  uids_set_file(path_.c_str());
}

// ---- the result of the last write -----------------------------------------

struct WriteErrorCase {
  const char *name;
  // The errno value that the last attempt must report.
  int error;
  // Spoils the write after the store has loaded from path; returns the path
  // the store is then pointed at.
  std::string (*spoil)(const std::string &dir, const std::string &path);
};

void PrintTo(const WriteErrorCase &c, std::ostream *os) { *os << c.name; }

// Each case fails for its own reason: no parent directory, a parent that is a regular file, and a
// directory standing where the file should go. The first two stop the temporary file, the third
// the rename.
const WriteErrorCase kWriteErrorCases[] = {
    {"missing_directory", ENOENT,
     [](const std::string &dir, const std::string &) { return dir + "/absent/maild.xml"; }},
    {"file_as_directory", ENOTDIR,
     [](const std::string &dir, const std::string &) {
       // The unnamed stream closes at the end of this statement, so the file exists before the
       // path below it is returned.
       std::ofstream(dir + "/plain") << "x";
       return dir + "/plain/maild.xml";
     }},
    {"directory_at_path", EISDIR,
     [](const std::string &, const std::string &path) {
       std::filesystem::remove(path);
       std::filesystem::create_directories(path + "/occupied");
       return path;
     }},
};

class WriteErrorTest : public StoreTest, public ::testing::WithParamInterface<WriteErrorCase> {};

TEST_P(WriteErrorTest, LastWriteErrorTellsAndClearsWithTheNextGoodWrite) {
  const WriteErrorCase &c = GetParam();
  EXPECT_EQ(uids_last_write_error(), 0) << "no write made yet";
  load();
  ASSERT_EQ(uids_last_write_error(), 0);
  // Done after a good first load, so the document is in memory and only the write can fail.
  const std::string spoiled = c.spoil(dir_, path_);
  uids_set_file(spoiled.c_str());
  // Nothing has changed since the load wrote its file. A forced save makes an attempt even so, and
  // its failure marks the document as pending.
  uids_save(1);
  EXPECT_EQ(uids_last_write_error(), c.error);
  uids_set_file(path_.c_str());
  // Clears the path whatever stands there: a file in two of the cases, a directory in the third.
  std::filesystem::remove_all(path_);
  uids_exit();  // the failed write stayed pending
  EXPECT_EQ(uids_last_write_error(), 0);
  EXPECT_EQ(read_file(path_).rfind(kDecl, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Writes, WriteErrorTest, ::testing::ValuesIn(kWriteErrorCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(StoreTest, LastWriteErrorOfTheForcedWritesAtLoadAndExit) {
  const std::string sub = dir_ + "/later";
  uids_set_file((sub + "/maild.xml").c_str());
  load();  // the fresh file is written at once, and fails
  EXPECT_EQ(uids_last_write_error(), ENOENT);
  uids_exit();
  // The exit made its own attempt, which failed as well. The result must still be readable after
  // the document has been released.
  EXPECT_EQ(uids_last_write_error(), ENOENT);
  uids_set_file(path_.c_str());
}

TEST_F(StoreTest, LastWriteErrorWithoutDescriptors) {
  load();
  pop3lib_konto *k = konto();
  ASSERT_EQ(uids_add(k, "m1", UIDS_MARK_READ), 1);
  {
    NoFreeDescriptor limit;
    uids_save(1);
  }
  EXPECT_EQ(uids_last_write_error(), EMFILE);
  // The mark must not be in the file yet. The save below then writes it, and the stored error goes
  // back to 0.
  EXPECT_EQ(dump().find("uid(name=m1"), std::string::npos) << "old file kept";
  uids_save(1);
  EXPECT_EQ(uids_last_write_error(), 0);
}

// A full file system, made in a child of its own mount namespace so that
// the small file system vanishes with it.
TEST_F(StoreTest, LastWriteErrorOnAFullFileSystem) {
  const std::string small = dir_ + "/small";
  std::filesystem::create_directory(small);
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Making all mounts private keeps the new one from spreading back to the parent. These calls
    // need privileges that a test run may lack, so 200 reports that the set-up failed. The child
    // leaves with _exit, which runs no exit handlers or test clean-up inherited from the parent.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4k") != 0)
      _exit(200);
    // 4096 bytes use up the whole 4k file system, so the fresh store has no room left.
    write_file(small + "/filler", std::string(4096, 'x'));
    uids_set_file((small + "/maild.xml").c_str());
    load();
    const int full = uids_last_write_error();
    std::filesystem::remove(small + "/filler");
    uids_save(1);
    const int freed = uids_last_write_error();
    // The exit status carries the errno of the full write back to the parent. ENOSPC is 28 on
    // Linux, well below 200 and 201, so the three outcomes cannot be confused.
    _exit(freed == 0 && read_file(small + "/maild.xml").rfind(kDecl, 0) == 0 ? full : 201);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Skips only when the mounts could not be made; every other status goes on to the comparison.
  if (WEXITSTATUS(status) == 200) GTEST_SKIP() << "no mount namespace for a small file system";
  EXPECT_EQ(WEXITSTATUS(status), ENOSPC) << "201: the write after freeing space failed";
}

TEST_F(StoreTest, SaveThatMakesNoAttemptLeavesTheResult) {
  uids_set_file((dir_ + "/absent/maild.xml").c_str());
  load();
  ASSERT_EQ(uids_last_write_error(), ENOENT);
  // The error of the failed write must stay. Resetting it here would report success for a file
  // that was never written.
  uids_save(0);  // waits for the spacing: no attempt
  EXPECT_EQ(uids_last_write_error(), ENOENT);
  uids_set_file(path_.c_str());
}

// ---- account lookup ---------------------------------------------------------

TEST_F(StoreTest, LookupDropsOldPortAttributeWithTheNextWrite) {
  write_store(one_account("", " port=\"110\""));
  const std::string old = stored();
  pop3lib_konto *k = konto();
  // The result 1 stands for the new timestamp. The port is dropped from the document in the same
  // lookup, and both changes reach the file together.
  EXPECT_EQ(uids_set_accounts_timestamp(k), 1);
  EXPECT_EQ(stored(), old) << "not written by the lookup";
  EXPECT_EQ(saved(), "email(version=1,removal_timestamp=" + T(kT0) +
                         ")[account(server=pop.example.org,user=anna,timestamp=" + T(kT0) + ")]");
}

// The port of an older file goes with every lookup that finds the account,
// whether or not the lookup reports a change; a lookup of another account
// leaves it.
struct PortCase {
  const char *name;
  int (*op)(pop3lib_konto *k);
  int result;
  bool port_kept;
  // Most cases work on the stored account. Those that name bert look up an account the file does
  // not have, so its neighbour's port must stay.
  const char *user = "anna";
};

void PrintTo(const PortCase &c, std::ostream *os) { *os << c.name; }

// The results differ on purpose: 0 appears both for a lookup that found the account without
// changing a mark and for one that found no account. The port must follow the finding, not the
// result.
const PortCase kPortCases[] = {
    {"is_invisible", [](pop3lib_konto *k) { return uids_is_invisible(k, "m1"); }, 1, false},
    {"update_email_states", [](pop3lib_konto *k) { return uids_update_email_states(k); }, 0, false},
    {"add_without_change", [](pop3lib_konto *k) { return uids_add(k, "m1", UIDS_MARK_INVISIBLE); }, 0,
     false},
    {"add_with_change", [](pop3lib_konto *k) { return uids_add(k, "m2", UIDS_MARK_READ); }, 1, false},
    {"remove", [](pop3lib_konto *k) { return uids_remove(k, "m1"); }, 1, false},
    {"remove_of_none", [](pop3lib_konto *k) { return uids_remove(k, "zz"); }, 0, false},
    {"timestamp", [](pop3lib_konto *k) { return uids_set_accounts_timestamp(k); }, 1, false},
    {"other_account", [](pop3lib_konto *k) { return uids_is_invisible(k, "m1"); }, 0, true, "bert"},
    {"other_account_stored", [](pop3lib_konto *k) { return uids_add(k, "m1", UIDS_MARK_READ); }, 1,
     true, "bert"},
};

class PortTest : public StoreTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortTest, OldPortGoesWithEveryLookupThatFindsTheAccount) {
  const PortCase &c = GetParam();
  write_store(one_account("<uids number=\"1\" next_ts=\"2\"><uid name=\"m1\" state=\"I\" ts=\"1\" "
                          "/></uids>",
                          " port=\"110\""));
  pop3lib_konto *k = konto("pop.example.org", c.user);
  load();
  const std::string before = stored();
  EXPECT_EQ(c.op(k), c.result);
  // Even an operation that changed a mark may only alter the document in memory, because the write
  // belongs to a later save.
  EXPECT_EQ(stored(), before) << "a lookup does not write";
  EXPECT_EQ(saved().find("port=110") != std::string::npos, c.port_kept);
}

INSTANTIATE_TEST_SUITE_P(Lookups, PortTest, ::testing::ValuesIn(kPortCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(StoreTest, AccountKeyIsServerAndUserByteForByte) {
  load();
  pop3lib_konto *a = konto("pop.example.org", "anna");
  pop3lib_konto *b = konto("pop.example.org", "anna");
  // A different port is still the same account, so b must see the mark that a set. The capital
  // letters in c make another account, since the server name is compared without folding case.
  b->port = 995;
  pop3lib_konto *c = konto("POP.example.org", "anna");
  EXPECT_EQ(uids_add(a, "m1", UIDS_MARK_INVISIBLE), 1);
  EXPECT_EQ(uids_is_invisible(b, "m1"), 1);
  EXPECT_EQ(uids_is_invisible(c, "m1"), 0);
  EXPECT_EQ(uids_set_accounts_timestamp(c), 0) << "no element is made";
  EXPECT_EQ(saved().find("POP.example.org"), std::string::npos);
}

// An unset clock must not leave its meaningless time in the file, where the clean-up would later
// compare it with the real date.
TEST_F(StoreTest, TimestampNeedsTheClock) {
  write_store(one_account(""));
  pop3lib_konto *k = konto();
  g_now = kUnset;
  EXPECT_EQ(uids_set_accounts_timestamp(k), 0);
  EXPECT_EQ(saved().find("timestamp=" + T(kUnset)), std::string::npos);
}

// Removal reaches the file with no save call, unlike a new mark. For an account that is not stored
// there is no change, and the file must keep its exact bytes.
TEST_F(StoreTest, RemoveAccountWritesOnlyWhenThereWasOne) {
  write_store(one_account("<uids number=\"0\" next_ts=\"1\" />"));
  const std::string old = stored();
  pop3lib_konto *other = konto("pop.example.org", "bert");
  uids_remove_account(other);
  EXPECT_EQ(stored(), old);
  uids_remove_account(konto());
  EXPECT_EQ(dump(), "email(version=1,removal_timestamp=" + T(kT0) + ")");
}

// ---- clean-up ---------------------------------------------------------------

constexpr time_t kMonth = 2592000;
// Fourteen days of 86400 seconds, the furthest ahead of the clock that a stored stamp may lie
// before it is reset.
constexpr time_t kFortnight = 1209600;

struct CleanupCase {
  const char *name;
  time_t now;
  std::string removal;      // "" for none
  std::string account_ts;   // "timestamp" of the one account, "" for none
  bool written;             // the file was rewritten
  std::string dump_after;   // when written
  friend void PrintTo(const CleanupCase &c, std::ostream *os) { *os << c.name; }
};

std::string account_with_ts(const std::string &ts) {
  return "<account server=\"s\" user=\"u\"" + (ts.empty() ? "" : " timestamp=\"" + ts + "\"") +
         " />";
}

// Leaves an attribute out when its text is empty, so a case can tell a missing stamp from one that
// reads 0.
std::string cleanup_store(const CleanupCase &c) {
  return kDecl + "<email version=\"1\"" +
         (c.removal.empty() ? "" : " removal_timestamp=\"" + c.removal + "\"") + ">" +
         account_with_ts(c.account_ts) + "</email>";
}

const std::string kNow = T(kT0);
const std::string kRan = "email(version=1,removal_timestamp=" + kNow + ")";
// Left open after the timestamp, so each case adds the value it expects and the closing brackets.
// Like the two strings above, it must be defined before the table that uses it.
const std::string kKept = kRan + "[account(server=s,user=u,timestamp=";

// An account goes when its stamp is more than 2592000 seconds old; exactly 30 days stays. A stamp
// that is missing, 0 or starts with letters counts as unknown and protects the account, while
// leading digits are used even with letters behind them. The clean-up is due 86400 seconds after
// the last one. A removal stamp too far ahead is only reset, and no account is deleted in that
// run.
const CleanupCase kCleanupCases[] = {
    {"old_account_deleted", kT0, "", T(kT0 - kMonth - 1), true, kRan},
    {"exactly_30_days_stays", kT0, "", T(kT0 - kMonth), true, kKept + T(kT0 - kMonth) + ")]"},
    {"no_timestamp_stays", kT0, "", "", true, kRan + "[account(server=s,user=u)]"},
    {"zero_timestamp_stays", kT0, "", "0", true, kKept + "0)]"},
    {"letters_read_as_zero", kT0, "", "abc", true, kKept + "abc)]"},
    {"digits_then_letters", kT0, "", T(kT0 - kMonth - 1) + "x", true, kRan},
    {"future_15_days_reset", kT0, "", T(kT0 + kFortnight + 1), true, kKept + kNow + ")]"},
    {"future_14_days_stays", kT0, "", T(kT0 + kFortnight), true, kKept + T(kT0 + kFortnight) + ")]"},
    {"ran_86399s_ago_not_due", kT0, T(kT0 - 86399), T(kT0 - kMonth - 1), false, ""},
    {"ran_86400s_ago_due", kT0, T(kT0 - 86400), T(kT0 - kMonth - 1), true, kRan},
    {"removal_15_days_ahead_reset_only", kT0, T(kT0 + kFortnight + 1), T(kT0 - kMonth - 1), true,
     kKept + T(kT0 - kMonth - 1) + ")]"},
    {"clock_unset", kUnset, "", T(kT0 - kMonth - 1), false, ""},
};

class CleanupTest : public StoreTest, public ::testing::WithParamInterface<CleanupCase> {};

TEST_P(CleanupTest, RemoveUnusedAccounts) {
  const CleanupCase &c = GetParam();
  write_store(cleanup_store(c));
  const std::string old = stored();
  g_now = c.now;
  uids_remove_unused_accounts();
  // Where nothing was due the file must keep its exact bytes, so it is compared as text and not
  // through the dump.
  if (c.written)
    EXPECT_EQ(dump(), c.dump_after);
  else
    EXPECT_EQ(stored(), old);
}

INSTANTIATE_TEST_SUITE_P(Accounts, CleanupTest, ::testing::ValuesIn(kCleanupCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(StoreTest, CleanupRunsAtMostOncePerDay) {
  // The account is 2591900 seconds old at kT0. Adding 200 makes it 2592100, past the limit of
  // 2592000, but the last clean-up is then only 200 seconds back. After a full day both conditions
  // hold and the account goes.
  CleanupCase c{"", kT0, "", T(kT0 - kMonth + 100), true, ""};
  write_store(cleanup_store(c));
  uids_remove_unused_accounts();  // due: the account is 100 s short of 30 days
  const std::string after_first = stored();
  g_now = kT0 + 200;  // the account is now older than 30 days, but the clean-up is not due
  uids_remove_unused_accounts();
  EXPECT_EQ(stored(), after_first);
  EXPECT_NE(dump().find("account(server=s"), std::string::npos);
  g_now = kT0 + 86400;
  uids_remove_unused_accounts();
  EXPECT_EQ(dump(), "email(version=1,removal_timestamp=" + T(kT0 + 86400) + ")");
}

TEST_F(StoreTest, FutureRemovalStampResetThenNotDueForADay) {
  // Fifteen days ahead is beyond the fourteen allowed, so the first call sets the stamp to kT0 and
  // stops there. An hour later the clean-up is not due, and the account stays although it is old
  // enough to go.
  CleanupCase c{"", kT0, T(kT0 + 15 * 86400), T(kT0 - kMonth - 1), true, ""};
  write_store(cleanup_store(c));
  uids_remove_unused_accounts();
  const std::string after_reset = stored();
  g_now = kT0 + 3600;
  uids_remove_unused_accounts();
  EXPECT_EQ(stored(), after_reset);
  EXPECT_NE(dump().find("account(server=s"), std::string::npos);
}

// ---- the host's writes ------------------------------------------------------

// With the host writing, none of the library's own writes (new file, removed
// account, a cleanup, the spaced write) reaches the file before the host's
// forced save; uids_exit still writes what is pending.
TEST_F(StoreTest, HostWritesLeaveTheLibrarysOwnWritesPending) {
  // The setting outlives the document, so it is switched off again at the end, or later tests
  // would miss their own writes.
  uids_set_host_writes(1);
  pop3lib_konto *k = konto();
  load();  // a new file: written at once without the setting
  EXPECT_FALSE(exists(path_));
  uids_set_accounts_timestamp(k);
  g_now = kT0 + 2000;  // past the spacing
  uids_add(k, "m1", UIDS_MARK_READ);
  // By its timing this write would be allowed, 2000 seconds after the load. The file must still
  // not appear, which leaves the host setting as the only thing that holds it back.
  uids_save_own(0);
  uids_remove_unused_accounts();
  EXPECT_FALSE(exists(path_));
  uids_save(1);
  EXPECT_NE(dump().find("uid(name=m1"), std::string::npos);
  // Without the setting a removal is written at once. Here the file still shows m1 afterwards, and
  // the exit then carries the removal out to it.
  uids_remove_account(k);
  EXPECT_NE(dump().find("uid(name=m1"), std::string::npos);
  uids_exit();
  EXPECT_EQ(dump().find("uid(name=m1"), std::string::npos);
  uids_set_host_writes(0);
}

TEST_F(StoreTest, WithoutHostWritesANewFileIsWrittenAtOnce) {
  load();
  EXPECT_TRUE(exists(path_));
}

}  // namespace
}  // namespace uidstest
