// Allocation-failure sweeps beyond the engine's: each allocation of the
// store's operations and of the mail-header layer's parse and decode fails in
// turn. Nothing may crash or leak, the store stays consistent and loadable,
// and a call that reports success must give the full result.
#include <gtest/gtest.h>
#include <mxml.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "kivlib.h"
#include "kivlib_testing.h"
#include "mail_records.h"
#include "maillib.h"
#include "pop3lib.h"
#include "pop3lib_internal.h"

namespace {

// The store's clock is pinned to this value in SetUp, and kMailNow is the same moment counted from
// MAILHDR_EPOCH, so the records' dates lie shortly before the store's present on every run.
constexpr time_t kNow = 1700000000;
constexpr uint32_t kMailNow = static_cast<uint32_t>(kNow - MAILHDR_EPOCH);

// Longer than the store's inline buffer, with Latin-1, so that every
// conversion has to allocate.
const std::string kLongUid = "\xe4" + std::string(200, 'x') + "-new";
// The same name as server8 in start(), which writes the \xfc byte as a character reference. Change
// both together, so that the account in the file and konto_ go on naming one server.
const std::string kServer = "m\xfcller." + std::string(150, 's') + ".example";

// Builds a fresh store file and account for each round. start() and finish() must be paired:
// finish() releases everything start() allocated, so that slab_live_blocks() can be compared with
// live_ afterwards.
class StoreSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pop3lib-sweep-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/maild.xml";
    uids_set_file(path_.c_str());
    uids_set_clock([]() -> time_t { return kNow; });
    // Taken after the file and clock are set, so whatever those calls may keep allocated belongs
    // to the baseline and does not count as a leak.
    live_ = slab_live_blocks();
  }
  void TearDown() override {
    uids_set_clock(nullptr);
    uids_set_file(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // A store holding the account with two entries and both records, and the
  // account record with three mails; loaded unless told otherwise.
  void start(bool load = true) {
    const std::string server8 = "m&#xfc;ller." + std::string(150, 's') + ".example";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before uids_init() and the load.
    std::ofstream(path_) << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?><email version=\"1\" "
                            "removal_timestamp=\"1700000000\"><account server=\"" + server8 +
                            "\" user=\"anna\"><uids number=\"2\" next_ts=\"3\"><uid name=\"a\" "
                            "state=\"R\" ts=\"1\" /><uid name=\"b\" state=\"I\" ts=\"2\" /></uids>"
                            "<newest_uid name=\"n&#xe4;" + std::string(150, 'n') +
                            "\" date=\"1000\" /><oldest_uid name=\"o&#xe4;" +
                            std::string(150, 'o') + "\" date=\"500\" /></account></email>";
    konto_ = static_cast<pop3lib_konto *>(SLAB_CALLOC(1, sizeof(pop3lib_konto)));
    konto_->server = SLAB_STRDUP(kServer.c_str());
    konto_->user = SLAB_STRDUP("anna");
    konto_->password = SLAB_STRDUP("");
    // Each record goes in at the head with a date one second later than the last, so the list
    // reads mail 2, 1, 0, dated kMailNow minus 2998, 2999 and 3000.
    for (int i = 0; i < 3; ++i) add_mail((kLongUid + std::to_string(i)).c_str(), kMailNow - 3000 + i);
    uids_init();
    // Asked for its side effect of loading the store; the answer is dropped. Without it the first
    // store call inside op does the loading, so the load's own allocations are counted and failed.
    if (load) uids_is_invisible(konto_, "");
  }

  void add_mail(const char *uid, uint32_t date) {
    records::add(&konto_->emails, uid, date, records::At::head);
    // Kept in step with the list by hand, because sweep() compares number with listed() after each
    // failure.
    ++konto_->number;
  }

  void finish() {
    uids_exit();
    pop3lib_free_email_list(&konto_->emails);
    SLAB_FREE(konto_->server);
    SLAB_FREE(konto_->user);
    SLAB_FREE(konto_->password);
    SLAB_FREE(konto_->newest_uid);
    SLAB_FREE(konto_->oldest_uid);
    SLAB_FREE(konto_);
    konto_ = nullptr;
  }

  // The file loads, and every entry list counts its entries.
  void expect_consistent_file() {
    mxml_node_t *top = uids_parse_file(path_.c_str());
    // A fatal assertion returns from this helper alone; sweep() still goes on to finish() and then
    // stops at its HasFailure() check.
    ASSERT_NE(top, nullptr) << "the written store does not load";
    EXPECT_NE(mxmlFindElement(top, top, "email", nullptr, nullptr, MXML_DESCEND), nullptr);
    for (mxml_node_t *u = mxmlFindElement(top, top, "uids", nullptr, nullptr, MXML_DESCEND);
         u != nullptr; u = mxmlFindElement(u, top, "uids", nullptr, nullptr, MXML_DESCEND)) {
      int entries = 0;
      // Looks at the direct children of this uids element and then moves along its siblings, so
      // entries of another account's list are not counted here.
      for (mxml_node_t *e = mxmlFindElement(u, u, "uid", nullptr, nullptr, MXML_DESCEND_FIRST);
           e != nullptr; e = mxmlFindElement(e, u, "uid", nullptr, nullptr, MXML_NO_DESCEND))
        ++entries;
      EXPECT_EQ(std::atoi(mxmlElementGetAttr(u, "number")), entries);
    }
    mxmlDelete(top);
  }

  unsigned listed() const {
    unsigned n = 0;
    for (const pop3lib_email *m = konto_->emails; m != nullptr; m = m->next) ++n;
    return n;
  }

  // Runs op once cleanly to count its allocations, then once per allocation
  // with that one failing.
  void sweep(bool load, const std::function<int()> &op) {
    start(load);
    const unsigned long before = slab_alloc_count();
    const int clean = op();
    // If op makes five allocations, needed is 5 and the loop below fails number 1 to 5 in turn,
    // one per fresh store.
    const unsigned long needed = slab_alloc_count() - before;
    finish();
    ASSERT_EQ(slab_live_blocks(), live_);
    ASSERT_GT(needed, 0u) << "the operation allocates nothing: the sweep would test nothing";
    for (unsigned long n = 1; n <= needed; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(needed) + " fails");
      start(load);
      // Armed after start(), so n counts from op's first allocation and the setup cannot be what
      // fails.
      slab_fail_nth(n);
      const int result = op();
      // Disarmed before the save and the checks, which allocate too: they must show the state op
      // left behind, not suffer a failure of their own.
      slab_fail_nth(0);
      // An operation may fail, or absorb the failure and return its clean result. For Load, where
      // clean is 2, this admits 0, 1 or 2 records read.
      EXPECT_TRUE(result == 0 || result == 1 || result == clean) << result;
      EXPECT_EQ(konto_->number, listed());
      uids_save(1);
      expect_consistent_file();
      finish();
      EXPECT_EQ(slab_live_blocks(), live_) << "allocations leaked";
      if (HasFailure()) return;
    }
  }

  // Looked up anew inside each op, since finish() frees the records and a pointer kept from an
  // earlier round would dangle.
  pop3lib_email *mail(int i) {
    return pop3lib_find_email(konto_, (kLongUid + std::to_string(i)).c_str());
  }

  std::string dir_, path_;
  size_t live_ = 0;
  pop3lib_konto *konto_ = nullptr;
};

// Each record is read whole or not at all, and the clean load reads both.
TEST_F(StoreSweep, Load) {
  const std::string newest = "n\xe4" + std::string(150, 'n');
  const std::string oldest = "o\xe4" + std::string(150, 'o');
  // True for sweep()'s first, undisturbed call of the lambda and false from then on, so a record
  // missing after a failed allocation is accepted but one missing from the clean load is not.
  bool clean = true;
  sweep(false, [&] {
    uids_get_newest_and_oldest_uid(konto_);
    int read = 0;
    if (konto_->newest_uid != nullptr) {
      EXPECT_EQ(konto_->newest_uid, newest);
      EXPECT_EQ(konto_->newest_date, 1000u);
      ++read;
    }
    if (konto_->oldest_uid != nullptr) {
      EXPECT_EQ(konto_->oldest_uid, oldest);
      EXPECT_EQ(konto_->oldest_date, 500u);
      ++read;
    }
    if (clean) {
      EXPECT_EQ(read, 2) << "the clean load";
    }
    clean = false;
    return read;
  });
}

TEST_F(StoreSweep, Add) {
  // The bare kLongUid has no digit at its end, so it differs from the three mails' UIDs as well as
  // from the stored entries a and b.
  sweep(true, [this] { return uids_add(konto_, kLongUid.c_str(), UIDS_MARK_READ); });
}

TEST_F(StoreSweep, MarkAsInvisibleReleasesTheMail) {
  // Mail 1 is the middle of the list, with a neighbour on either side, so a wrong unlinking shows
  // when number is compared with listed().
  sweep(true, [this] { return uids_mark_as(konto_, mail(1), UIDS_MARK_INVISIBLE); });
}

TEST_F(StoreSweep, MarkAsRead) {
  sweep(true, [this] { return uids_mark_as(konto_, mail(0), UIDS_MARK_READ); });
}

TEST_F(StoreSweep, NewestAndOldest) {
  sweep(true, [this] {
    SLAB_FREE(konto_->newest_uid);
    // This copy is made inside op and is swept as well; when it fails, the call below starts with
    // a null newest_uid.
    konto_->newest_uid = SLAB_STRDUP("before");
    int changed = 0;
    pop3lib_email *newest = konto_->emails;  // the list was built newest first
    pop3lib_email *oldest = newest->next->next;
    return uids_newest_and_oldest_uid(konto_, newest, oldest, &changed);
  });
}

// ---- the mail-header layer --------------------------------------------------

const char *const kHeader[] = {
    "Subject: =?UTF-8?B?R3LDvMOfZQ==?= =?KOI8-R?Q?=F0=D2=C9=D7=C5=D4?= and",
    "  =?ISO-8859-1?Q?caf=E9?= plain tail",
    "From: =?windows-1252?Q?=80uro_Sender?= <sender@example.org>",
    "To: a@example.org, =?UTF-8?Q?B=C3=A4r?= <b@example.org>",
    "Cc: c@example.org",
    "To: d@example.org",
    "Date: Tue, 1 Feb 2022 10:00:00 +0100 (CET)",
    "Message-ID: <id@example.org>",
    "Content-Type: multipart/mixed; boundary=\"XX\"",
};
// The boundary matches the Content-Type line in kHeader. Decoding has to pass over the preamble
// and the HTML part, turn =C3=BC into \xfc, and join the lines at the soft break, giving
// "Gr\xfc\xdfe aus M\xfcnchen, fortgesetzt".
const char kBody[] =
    "preamble\r\n--XX\r\nContent-Type: text/html\r\n\r\n<p>no</p>\r\n--XX\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "Gr=C3=BC=C3=9Fe aus M=C3=BCnchen,=\r\n fortgesetzt\r\n--XX--\r\n";

// Holds copies, so the results can be compared after the header and body they came from are freed.
struct Parsed {
  bool ok = true;  // every call reported success
  std::string subject, from_name, from_address, to, cc, body;
  uint32_t date = 0;
};

Parsed parse_and_decode() {
  Parsed p;
  pop3lib_email mail = {};
  // Zeroed and one byte larger than the body limit, so the text copied in below, without its own
  // terminator, still ends in a NUL for the strlen check.
  mail.body = static_cast<char *>(SLAB_CALLOC(1, POP3LIB_BODY_SIZE + 1));
  mail.header = mailhdr_alloc();
  if (mail.header == nullptr || mail.body == nullptr) {
    p.ok = false;
  } else {
    // With &= the call on the right is made even when ok is already false, so parsing carries on
    // after a failed line and the later code is exercised in that state.
    for (const char *line : kHeader) p.ok &= mailhdr_parseline(mail.header, line) >= 0;
    p.ok &= mailhdr_mimedecode(mail.header) == 0;
    p.ok &= mailhdr_compute_date(mail.header) == 0;
    std::memcpy(mail.body, kBody, sizeof kBody - 1);
    mail.body_len = sizeof kBody - 1;
    mail.body_end = mail.body + mail.body_len;
    const long text = mime_decode_text(mail.body, POP3LIB_BODY_SIZE + 1, mail.body_len,
                                       mailhdr_content_type(mail.header),
                                       mailhdr_transfer_encoding(mail.header), MAILLIB_DECODE_PREVIEW);
    const bool decoded = text >= 0;
    if (decoded) {
      mail.body_len = static_cast<uint32_t>(text);
      mail.body_end = mail.body + text;
    }
    p.ok &= decoded;
    if (!decoded) {
      EXPECT_EQ(std::string(mail.body, mail.body_len), kBody) << "a failed decode changed the body";
    }
    // Checked on both paths: after success or failure, the terminator, body_len and body_end must
    // agree on where the text ends.
    EXPECT_EQ(std::strlen(mail.body), mail.body_len);
    EXPECT_EQ(mail.body_end, mail.body + mail.body_len);
    p.subject = mailhdr_subject(mail.header);
    p.from_name = mailhdr_from_name(mail.header);
    p.from_address = mailhdr_from_address(mail.header);
    p.to = mailhdr_to(mail.header);
    p.cc = mailhdr_cc(mail.header);
    p.date = MAILHDR_DATE(mail.header);
    p.body = mail.body;
  }
  mailhdr_free(mail.header);
  SLAB_FREE(mail.body);
  return p;
}

TEST(MaillibSweep, ParseAndDecodeSurviveEveryFailedAllocation) {
  const size_t live = slab_live_blocks();
  const unsigned long before = slab_alloc_count();
  const Parsed clean = parse_and_decode();
  const unsigned long needed = slab_alloc_count() - before;
  ASSERT_TRUE(clean.ok);
  // The literal is split after \xdf because the following e is a hex digit and would be taken into
  // the escape.
  ASSERT_EQ(clean.body, "Gr\xfc\xdf" "e aus M\xfcnchen, fortgesetzt");
  ASSERT_NE(clean.date, 0u);
  ASSERT_EQ(slab_live_blocks(), live);
  int failures_seen = 0;
  for (unsigned long n = 1; n <= needed; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(needed) + " fails");
    // Armed before the whole run, so the allocations of the body buffer and the header object are
    // among those that fail.
    slab_fail_nth(n);
    const Parsed p = parse_and_decode();
    slab_fail_nth(0);
    EXPECT_EQ(slab_live_blocks(), live) << "allocations leaked";
    if (p.ok) {
      // Success must mean the whole result, not a shortened one.
      EXPECT_EQ(p.subject, clean.subject);
      EXPECT_EQ(p.from_name, clean.from_name);
      EXPECT_EQ(p.from_address, clean.from_address);
      EXPECT_EQ(p.to, clean.to);
      EXPECT_EQ(p.cc, clean.cc);
      EXPECT_EQ(p.date, clean.date);
      EXPECT_EQ(p.body, clean.body);
    } else {
      ++failures_seen;
    }
    if (HasFailure()) return;
  }
  // Without this, the sweep would also pass if the armed failures never struck, since every run
  // would then match the clean one.
  EXPECT_GT(failures_seen, 0) << "no failed allocation was ever reported";
}

}  // namespace
