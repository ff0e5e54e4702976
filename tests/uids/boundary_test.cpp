// The newest and oldest mail records, and names that must survive a write
// and a fresh load byte for byte.
#include "uids_fixture.h"

namespace uidstest {
namespace {

// The start of the dump for the account most tests here use. The text is left open: a test adds
// its records in brackets and then the closing bracket of the account list, or only that bracket
// when the account is empty.
const std::string kAccount =
    "email(version=1,removal_timestamp=" + T(kT0) + ")[account(server=pop.example.org,user=anna)";

constexpr uint32_t kHour = 3600;
constexpr uint32_t kDay = 86400;
// Two hours old, so a mail one hour old is later and can take the record over.
constexpr uint32_t kRecNewest = kMailNow - 2 * kHour;
// Ten days back lies outside the 302400 seconds that a new newest mail may be away from the clock.
constexpr uint32_t kRecOldest = kMailNow - 10 * kDay;

// A store whose account already has both records, N as the newest and O as the oldest. The tests
// vary the dates and keep these names.
std::string records(uint32_t newest_date = kRecNewest, uint32_t oldest_date = kRecOldest) {
  return one_account("<newest_uid name=\"N\" date=\"" + std::to_string(newest_date) +
                     "\" /><oldest_uid name=\"O\" date=\"" + std::to_string(oldest_date) + "\" />");
}

// One record as the dump shows it: element oldest_uid with name O and date 6 gives
// "oldest_uid(name=O,date=6)".
std::string rec(const char *element, const char *name, uint32_t date) {
  return std::string(element) + "(name=" + name + ",date=" + std::to_string(date) + ")";
}

// The newest mail is passed before the oldest. With no records yet both are made and changed is
// set, but the result stays 0, because a first run has no earlier record that a mail could be
// newer than.
TEST_F(StoreTest, FirstRunMakesBothRecordsAndCountsNothingNew) {
  pop3lib_konto *k = konto();
  pop3lib_email *a = mail(k, "A", kMailNow - kDay);
  pop3lib_email *b = mail(k, "B", kMailNow - kHour);
  int changed = 0;
  EXPECT_EQ(uids_newest_and_oldest_uid(k, b, a, &changed), 0);
  EXPECT_EQ(changed, 1);
  // Only the oldest date goes straight into the account record here; the newest fields stay as
  // they were.
  EXPECT_EQ(k->oldest_date, kMailNow - kDay);
  EXPECT_EQ(k->newest_date, 0u) << "filled at the next run start";
  EXPECT_EQ(k->newest_uid, nullptr);
  EXPECT_EQ(saved(), kAccount + "[" + rec("newest_uid", "B", kMailNow - kHour) + " " +
                         rec("oldest_uid", "A", kMailNow - kDay) + "]]");
}

// ---- the newest record ------------------------------------------------------

struct NewestCase {
  const char *name;
  uint32_t recorded;  // date of the newest record before
  const char *uid;
  long date;  // of the run's newest mail; kNoHeader for none
  time_t clock;
  // 1 when the newest record moved to this mail, 0 when it stayed.
  int result;
  bool records_zero;  // a move writes "0" as the date
};

// Found by GoogleTest through argument lookup, so that a failing case prints its name and not the
// raw bytes of the struct.
void PrintTo(const NewestCase &c, std::ostream *os) { *os << c.name; }

// A move needs another UID, a date later than the record, a set clock and a date within 302400
// seconds (3.5 days) of now on either side. Exactly 302400 behind still moves, 302401 does not.
// The cases behind the clock start from the old record, so that being no later than the record
// cannot be what stops them.
const NewestCase kNewestCases[] = {
    {"one_hour_ago", kRecNewest, "E", kMailNow - kHour, kT0, 1, false},
    {"four_days_ago", kRecOldest, "E", kMailNow - 4 * kDay, kT0, 0, false},
    {"window_edge_behind", kRecOldest, "E", kMailNow - 302400, kT0, 1, false},
    {"just_outside_window", kRecOldest, "E", kMailNow - 302401, kT0, 0, false},
    {"window_edge_ahead_records_zero", kRecNewest, "E", kMailNow + 302400, kT0, 1, true},
    {"same_uid", kRecNewest, "N", kMailNow - kHour, kT0, 0, false},
    {"not_later_than_record", kRecNewest, "E", kRecNewest, kT0, 0, false},
    {"clock_unset", kRecNewest, "E", kMailNow - kHour, kUnset, 0, false},
    {"no_header", 0, "E", kNoHeader, kT0, 0, false},
};

// StoreTest is already a GoogleTest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class NewestTest : public StoreTest, public ::testing::WithParamInterface<NewestCase> {};

TEST_P(NewestTest, MovesOnlyToALaterRecentMail) {
  const NewestCase &c = GetParam();
  write_store(records(c.recorded));
  g_now = c.clock;
  pop3lib_konto *k = konto();
  // The account record and the file start with the same newest mail, so the test can follow a move
  // in both places.
  set_copy(&k->newest_uid, "N");
  k->newest_date = c.recorded;
  // The same UID as the stored oldest record, which keeps that side still and leaves the outcome
  // to the newest mail.
  pop3lib_email *o = mail(k, "O", kRecOldest);
  pop3lib_email *n = mail(k, c.uid, c.date);
  int changed = 0;
  EXPECT_EQ(uids_newest_and_oldest_uid(k, n, o, &changed), c.result);
  const bool moved = c.result == 1;
  const uint32_t mail_date = static_cast<uint32_t>(c.date);
  EXPECT_STREQ(k->newest_uid, moved ? c.uid : "N");
  EXPECT_EQ(k->newest_date, moved ? mail_date : c.recorded);
  // The account record and the file can part here. For the mail 302400 seconds ahead the account
  // record takes the mail's own date, while the file gets 0.
  const uint32_t recorded = moved ? (c.records_zero ? 0 : mail_date) : c.recorded;
  EXPECT_NE(saved().find(rec("newest_uid", moved ? c.uid : "N", recorded)), std::string::npos);
}

// The case name becomes part of the test's name, so each name must be unique in its table and hold
// no blanks.
INSTANTIATE_TEST_SUITE_P(Records, NewestTest, ::testing::ValuesIn(kNewestCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the oldest record ------------------------------------------------------

struct OldestCase {
  const char *name;
  const char *uid;
  uint32_t date;
  // The upper bound for a new oldest date; 0 means that it is not known, and then no bound
  // applies.
  uint32_t konto_newest_date;
  const char *recorded_name;
  uint32_t recorded_date;
  uint32_t oldest_date_after;
};

void PrintTo(const OldestCase &c, std::ostream *os) { *os << c.name; }

// A different UID takes over the record's name in every case. Its date is taken only if it is
// later than the recorded one and not after the account's newest date. One second past the newest
// keeps the old date, the newest date itself is accepted, and the same UID changes nothing.
const OldestCase kOldestCases[] = {
    {"earlier_keeps_date", "P", kRecOldest - kDay, kRecNewest, "P", kRecOldest, kRecOldest},
    {"later_not_after_newest", "P", kRecOldest + kDay, kRecNewest, "P", kRecOldest + kDay,
     kRecOldest + kDay},
    {"equal_to_newest", "P", kRecNewest, kRecNewest, "P", kRecNewest, kRecNewest},
    {"later_than_newest_keeps_date", "P", kRecNewest + 1, kRecNewest, "P", kRecOldest, kRecOldest},
    {"newest_unknown", "P", kRecNewest + 1, 0, "P", kRecNewest + 1, kRecNewest + 1},
    {"same_uid", "O", kRecOldest + kDay, kRecNewest, "O", kRecOldest, kRecOldest},
};

class OldestTest : public StoreTest, public ::testing::WithParamInterface<OldestCase> {};

TEST_P(OldestTest, FollowsTheRunsOldestMail) {
  const OldestCase &c = GetParam();
  write_store(records());
  pop3lib_konto *k = konto();
  set_copy(&k->oldest_uid, "O");
  k->newest_date = c.konto_newest_date;
  k->oldest_date = 12345;  // replaced by the record's date in any case
  pop3lib_email *o = mail(k, c.uid, c.date);
  // N is already the newest record, so the result below stays 0 whatever happens to the oldest
  // one.
  pop3lib_email *n = mail(k, "N", kRecNewest);
  int changed = 0;
  EXPECT_EQ(uids_newest_and_oldest_uid(k, n, o, &changed), 0);
  // A changed name alone counts as a change, even where the record keeps its old date.
  EXPECT_EQ(changed, std::string(c.uid) == "O" ? 0 : 1);
  EXPECT_EQ(k->oldest_date, c.oldest_date_after);
  EXPECT_STREQ(k->oldest_uid, c.recorded_name);
  EXPECT_NE(saved().find(rec("oldest_uid", c.recorded_name, c.recorded_date)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Records, OldestTest, ::testing::ValuesIn(kOldestCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The file's records move, but an account record that had no UIDs is not given any by this call.
// Both pointers must still be null.
TEST_F(StoreTest, AccountUidsLeftUnsetStayUnsetWhenRecordsMove) {
  write_store(records());
  pop3lib_konto *k = konto();
  k->newest_date = kRecNewest;
  pop3lib_email *o = mail(k, "P", kRecOldest + kDay);
  pop3lib_email *n = mail(k, "E", kMailNow - kHour);
  int changed = 0;
  EXPECT_EQ(uids_newest_and_oldest_uid(k, n, o, &changed), 1);
  EXPECT_EQ(k->newest_uid, nullptr);
  EXPECT_EQ(k->oldest_uid, nullptr);
  EXPECT_EQ(saved(), kAccount + "[" + rec("newest_uid", "E", kMailNow - kHour) + " " +
                         rec("oldest_uid", "P", kRecOldest + kDay) + "]]");
}

// The limit for a date ahead of the clock lies between these two mails: 239 seconds ahead is
// written as it is, 240 is written as 0.
TEST_F(StoreTest, FutureMailDateIsRecordedAsZero) {
  pop3lib_konto *k = konto();
  pop3lib_email *a = mail(k, "A", kMailNow + 239);
  pop3lib_email *b = mail(k, "B", kMailNow + 240);
  int changed = 0;
  uids_newest_and_oldest_uid(k, b, a, &changed);
  EXPECT_EQ(saved(), kAccount + "[" + rec("newest_uid", "B", 0) + " " +
                         rec("oldest_uid", "A", kMailNow + 239) + "]]");
}

// 2101 lies past a 32-bit time_t as a mail date too (above 2^31 on its scale).
TEST_F(StoreTest, MailDateBeyondTheSignedRangeIsAFutureDate) {
  pop3lib_konto *k = konto();
  pop3lib_email *a = mail(k, "A", kMailNow - kHour);
  // 3000000000 is above 2147483647. Read as a signed 32-bit number it would be -1294967296, a date
  // long past, and would be written as it stands instead of as 0.
  pop3lib_email *z = mail(k, "Z", 3000000000u);
  int changed = 0;
  uids_newest_and_oldest_uid(k, z, a, &changed);
  EXPECT_EQ(saved(), kAccount + "[" + rec("newest_uid", "Z", 0) + " " +
                         rec("oldest_uid", "A", kMailNow - kHour) + "]]");
}

// The newest record has a date but no name. That stops both sides: the complete oldest record
// keeps O and 6, and the account's oldest date stays 0.
TEST_F(StoreTest, RecordWithoutNameMovesNothing) {
  write_store(one_account("<newest_uid date=\"5\" /><oldest_uid name=\"O\" date=\"6\" />"));
  pop3lib_konto *k = konto();
  pop3lib_email *o = mail(k, "P", 100);
  pop3lib_email *n = mail(k, "E", kMailNow - kHour);
  int changed = 0;
  EXPECT_EQ(uids_newest_and_oldest_uid(k, n, o, &changed), 0);
  EXPECT_EQ(k->oldest_date, 0u);
  EXPECT_NE(saved().find(rec("oldest_uid", "O", 6)), std::string::npos);
}

// ---- back into the account record at run start ------------------------------

TEST_F(StoreTest, RunStartFillsTheAccountRecord) {
  // The character reference must come back as the single byte 0xFC. A stored date of 0 is a value
  // and replaces 77, whereas the missing date on the oldest record leaves 66 alone.
  write_store(one_account("<newest_uid name=\"n&#xfc;\" date=\"0\" /><oldest_uid name=\"o\" />"));
  pop3lib_konto *k = konto();
  k->newest_date = 77;
  k->oldest_date = 66;
  uids_get_newest_and_oldest_uid(k);
  EXPECT_STREQ(k->newest_uid, "n\xfc");
  EXPECT_EQ(k->newest_date, 0u);
  EXPECT_STREQ(k->oldest_uid, "o");
  EXPECT_EQ(k->oldest_date, 66u) << "no date: kept";
}

// With both UIDs present there is nothing to fetch. Since loading a missing store would create the
// file, its absence shows that the call returned before that.
TEST_F(StoreTest, RunStartWithBothUidsDoesNotTouchTheStore) {
  pop3lib_konto *k = konto();
  set_copy(&k->newest_uid, "x");
  set_copy(&k->oldest_uid, "y");
  uids_get_newest_and_oldest_uid(k);
  EXPECT_FALSE(exists(path_)) << "not even loaded";
  EXPECT_STREQ(k->newest_uid, "x");
}

// The two records are taken together or not at all: without an oldest record, the newest one is
// not copied either.
TEST_F(StoreTest, RunStartWithOnlyNewestRecordLeavesTheAccountRecord) {
  write_store(one_account("<newest_uid name=\"n\" date=\"9\" />"));
  pop3lib_konto *k = konto();
  uids_get_newest_and_oldest_uid(k);
  EXPECT_EQ(k->newest_uid, nullptr);
  EXPECT_EQ(k->newest_date, 0u);
}

TEST_F(StoreTest, RunStartMakesTheElementButLeavesWritingForLater) {
  pop3lib_konto *k = konto();
  load();
  // Taken after the fresh file was written, so any write made by the run start would show as a
  // difference.
  const std::string fresh = stored();
  uids_get_newest_and_oldest_uid(k);
  EXPECT_EQ(stored(), fresh);
  EXPECT_EQ(saved(), kAccount + "]");
}

TEST_F(StoreTest, RunStartThatDroppedAPortSavesUnforced) {
  write_store(one_account("<newest_uid name=\"n\" /><oldest_uid name=\"o\" />", " port=\"110\""));
  pop3lib_konto *k = konto();
  // One second more than the 1200 that must pass between unforced writes, so the pending removal
  // of the port can go out with this call.
  g_now = kT0 + 1201;  // uids_init ran at kT0
  uids_get_newest_and_oldest_uid(k);
  EXPECT_EQ(stored().find("port"), std::string::npos);
}

// ---- names the file must carry ----------------------------------------------

TEST_F(StoreTest, Latin1NamesSurviveAWriteAndAFreshLoad) {
  std::string every;  // all of ISO-8859-1 a UID can hold, tab, LF and CR included
  for (int c = 0x20; c <= 0xFF; ++c) every += static_cast<char>(c);
  // These three are the only characters below 0x20 that XML 1.0 allows. Written raw inside an
  // attribute they would be read back as blanks, so the writer has to use character references.
  // The range above also brings in quotes, ampersands and angle brackets.
  every += "\t\n\r";
  pop3lib_konto *k = konto("pop.example.org", "j\xfcrgen");
  load();
  EXPECT_EQ(uids_add(k, every.c_str(), UIDS_MARK_READ), 1);
  EXPECT_EQ(uids_add(k, "m\xfc", UIDS_MARK_INVISIBLE), 1);
  pop3lib_email *o = mail(k, "o\xe9", kMailNow - kDay);
  pop3lib_email *n = mail(k, "n\xff", kMailNow - kHour);
  int changed = 0;
  uids_newest_and_oldest_uid(k, n, o, &changed);
  uids_save(1);
  // Drops the document in memory, so what the checks below find can only come from the file.
  uids_exit();
  // The name must stand in the file as the single byte 0xFC, neither as a UTF-8 pair nor as a
  // reference.
  EXPECT_NE(stored().find("user=\"j\xfcrgen\""), std::string::npos);
  ASSERT_NE(dump(), "<unloadable>");

  pop3lib_email *m = mail(k, every.c_str());
  EXPECT_EQ(uids_update_email_states(k), 1);  // a fresh load
  EXPECT_EQ(m->mark, UIDS_MARK_READ);
  EXPECT_EQ(uids_is_invisible(k, "m\xfc"), 1);
  uids_get_newest_and_oldest_uid(k);
  EXPECT_STREQ(k->newest_uid, "n\xff");
  EXPECT_STREQ(k->oldest_uid, "o\xe9");
  EXPECT_FALSE(exists(path_ + ".bad"));
}

TEST_F(StoreTest, ControlCharacterIsRefusedAndTheFileStaysLoadable) {
  pop3lib_konto *k = konto();
  pop3lib_konto *bad_server = konto("pop\x01.example.org", "anna");
  load();
  ASSERT_EQ(uids_add(k, "ok", UIDS_MARK_READ), 1);
  const std::string before = saved();
  // The accepted add came before this, so a zero here makes any counting by the refused calls
  // visible.
  k->number_read = 0;
  EXPECT_EQ(uids_add(k, "a\x01", UIDS_MARK_READ), 0);
  EXPECT_EQ(uids_add(bad_server, "ok", UIDS_MARK_READ), 0);
  pop3lib_email *m = mail(k, "a\x01", kMailNow - kHour);
  // The refusal must also leave the mail itself unmarked; otherwise the list would show a state
  // that the store does not hold.
  EXPECT_EQ(uids_mark_as(k, m, UIDS_MARK_READ), 0);
  EXPECT_EQ(m->mark, UIDS_MARK_NONE);
  int changed = 0;
  // The same mail serves as newest and oldest, so both records are offered the bad name in one
  // call.
  EXPECT_EQ(uids_newest_and_oldest_uid(k, m, m, &changed), 0);
  EXPECT_EQ(k->number_read, 0);
  EXPECT_EQ(saved(), before);

  uids_exit();
  // The document was released above, so this has to parse the file again. The missing bad copy
  // confirms that it was accepted.
  EXPECT_EQ(uids_update_email_states(k), 0);  // a fresh load that parses
  EXPECT_FALSE(exists(path_ + ".bad"));
}

// The store cannot record such a UID, server or user, but the user's hide
// still takes the mail off the list.
struct UnrecordableHideCase {
  const char *name;
  const char *server;
  const char *uid;
  int mails_before;  // the mail to hide is the last one
};

void PrintTo(const UnrecordableHideCase &c, std::ostream *os) { *os << c.name; }

// The mail to hide is once the only one and otherwise follows others, so taking it off is tried
// both at the head of the list and at its end.
const UnrecordableHideCase kUnrecordableHideCases[] = {
    {"control_in_uid_only_mail", "pop.example.org", "a\x01", 1},
    {"control_in_uid_after_others", "pop.example.org", "a\x1f", 3},
    {"control_in_server", "pop\x01.example.org", "plain", 2},
};

class UnrecordableHideTest : public StoreTest,
                             public ::testing::WithParamInterface<UnrecordableHideCase> {};

TEST_P(UnrecordableHideTest, MailIsReleasedAndTheStoreStaysAsItWas) {
  const UnrecordableHideCase &c = GetParam();
  pop3lib_konto *k = konto(c.server, "anna");
  load();
  const std::string before = saved();
  // Starts at 1 because the mail to hide is added afterwards: for 3 mails this makes m1 and m2.
  for (int i = 1; i < c.mails_before; ++i) mail(k, ("m" + std::to_string(i)).c_str(), kMailNow - kDay + i);
  pop3lib_email *m = mail(k, c.uid, kMailNow - kHour);
  // The result is 0 because nothing was recorded. The count below must drop by one all the same.
  EXPECT_EQ(uids_mark_as(k, m, UIDS_MARK_INVISIBLE), 0);
  EXPECT_EQ(k->number, static_cast<uint32_t>(c.mails_before - 1));
  EXPECT_EQ(pop3lib_find_email(k, c.uid), nullptr) << "still listed";
  unsigned listed = 0;
  // Walks the chain itself, because a mail unlinked without adjusting the counter, or the reverse,
  // would leave the two in disagreement.
  for (const pop3lib_email *e = k->emails; e != nullptr; e = e->next) ++listed;
  EXPECT_EQ(listed, k->number);
  EXPECT_EQ(saved(), before);
}

INSTANTIATE_TEST_SUITE_P(Marks, UnrecordableHideTest, ::testing::ValuesIn(kUnrecordableHideCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace uidstest
