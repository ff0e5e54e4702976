// Header objects saved and loaded again: the same texts and date, and the
// same handling of lines that follow; bytes no save wrote are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "leak_check.h"

namespace {

// Objects are filled line by line, written out with mailhdr_save and read into a fresh object with
// mailhdr_load. The two must then agree in what the accessors show, in the bytes of a second save
// and in how they take further lines. The other tests give mailhdr_load shortened and altered
// bytes, an object already in use, a null object and a failing allocator. A refused load must
// leave a fresh target empty.
class HeaderSaveTest : public LeakCheck {};

struct SaveCase {
  const char *name;
  std::vector<const char *> lines;
  bool decode;  // mimedecode and the date after the lines
};

void PrintTo(const SaveCase &c, std::ostream *os) { *os << c.name; }

const SaveCase kSaveCases[] = {
    {"empty", {}, false},
    {"parsed_not_decoded", {"Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=", "From: a@b"}, false},
    {"decoded_all_fields",
     {"Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=", "From: \"Anna\" <anna@example.org>",
      "To: x@y", "Cc: c@d", "Cc: e@f", "Date: Tue, 1 Dec 2026 10:00:00 +0100",
      "Message-ID: <m1@example.org>", "Content-Type: text/plain; charset=utf-8",
      "Content-Transfer-Encoding: quoted-printable"},
     true},
    {"shared_plain_subject", {"Subject: plain text", "To: x@y"}, true},
    {"folded_field_still_open", {"To: a@b,", " c@d"}, true},
};

class SaveRows : public HeaderSaveTest, public ::testing::WithParamInterface<SaveCase> {};

// The first call, with no buffer, only asks for the size; the second must write exactly that many
// bytes. The object must not be null, as the -1 for it would turn into a huge size here.
std::vector<unsigned char> saved(const mailhdr *h) {
  std::vector<unsigned char> bytes(static_cast<size_t>(mailhdr_save(h, nullptr, 0)));
  EXPECT_EQ(mailhdr_save(h, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
  return bytes;
}

std::vector<std::string> texts(const mailhdr *h) {
  return {mailhdr_subject(h),      mailhdr_from_name(h),    mailhdr_from_address(h),
          mailhdr_to(h),           mailhdr_cc(h),           mailhdr_message_id(h),
          mailhdr_content_type(h), mailhdr_transfer_encoding(h), std::to_string(mailhdr_date(h))};
}

TEST_P(SaveRows, LoadGivesAnEqualObject) {
  const SaveCase &c = GetParam();
  mailhdr *h = mailhdr_alloc();
  for (const char *line : c.lines) mailhdr_parseline(h, line);
  if (c.decode) {
    mailhdr_mimedecode(h);
    mailhdr_compute_date(h);
  }
  const std::vector<unsigned char> bytes = saved(h);
  mailhdr *copy = mailhdr_alloc();
  ASSERT_EQ(mailhdr_load(copy, bytes.data(), bytes.size()), 0);
  EXPECT_EQ(texts(copy), texts(h));
  // Equal bytes also cover state the accessors hide: in parsed_not_decoded the subject still reads
  // as empty on both sides.
  EXPECT_EQ(saved(copy), bytes);
  // Lines after the load go where they would have gone.
  for (mailhdr *o : {h, copy}) {
    // The folded line must come first, as it continues whichever field was open at the save; after
    // the Cc line it would extend Cc instead.
    mailhdr_parseline(o, " folded on");
    mailhdr_parseline(o, "Cc: g@h");
    mailhdr_mimedecode(o);
  }
  EXPECT_EQ(texts(copy), texts(h));
  mailhdr_free(h);
  mailhdr_free(copy);
}

INSTANTIATE_TEST_SUITE_P(Headers, SaveRows, ::testing::ValuesIn(kSaveCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Every cut, every flipped byte of a saved object either loads into an
// object the accessors can read or is refused; a cut never loads.
TEST_F(HeaderSaveTest, DamagedBytesAreRefusedOrLoadSafely) {
  mailhdr *h = mailhdr_alloc();
  for (const char *line : {"Subject: =?utf-8?q?a?= b", "From: Anna <a@b>", "To: x@y", "Date: 1 Dec 2026"})
    mailhdr_parseline(h, line);
  mailhdr_mimedecode(h);
  const std::vector<unsigned char> bytes = saved(h);
  // The full length is left out, since it would load.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    mailhdr *o = mailhdr_alloc();
    EXPECT_EQ(mailhdr_load(o, bytes.data(), cut), -1) << "cut at " << cut;
    EXPECT_STREQ(mailhdr_subject(o), "");
    mailhdr_free(o);
  }
  for (size_t at = 0; at < bytes.size(); ++at) {
    for (unsigned char value : {0x00, 0xff, 0x41}) {
      std::vector<unsigned char> bad = bytes;
      bad[at] = value;
      mailhdr *o = mailhdr_alloc();
      // Either result is allowed: the new value may equal the old byte, or land inside a text and
      // leave it valid.
      if (mailhdr_load(o, bad.data(), bad.size()) == 0) {
        for (const std::string &t : texts(o)) EXPECT_LE(t.size(), 2048u);
        mailhdr_parseline(o, " more");
        mailhdr_mimedecode(o);
      }
      mailhdr_free(o);
    }
  }
  mailhdr_free(h);
}

TEST_F(HeaderSaveTest, LoadWantsAnEmptyObjectAndNoMemoryLeavesItEmpty) {
  mailhdr *h = mailhdr_alloc();
  mailhdr_parseline(h, "Subject: s");
  mailhdr_mimedecode(h);
  const std::vector<unsigned char> bytes = saved(h);
  EXPECT_EQ(mailhdr_load(h, bytes.data(), bytes.size()), -1);
  EXPECT_EQ(mailhdr_load(nullptr, bytes.data(), bytes.size()), -1);
  EXPECT_EQ(mailhdr_save(nullptr, nullptr, 0), -1);
  mailhdr *o = mailhdr_alloc();
  // Armed after mailhdr_alloc, so that the allocation to fail is the first one inside
  // mailhdr_load.
  slab_fail_nth(1);
  EXPECT_EQ(mailhdr_load(o, bytes.data(), bytes.size()), -1);
  slab_fail_nth(0);
  EXPECT_STREQ(mailhdr_subject(o), "");
  // Success here proves the failed load left the object empty, as one in use is refused. The
  // subject then reads without a decode, so decoded texts are saved too.
  EXPECT_EQ(mailhdr_load(o, bytes.data(), bytes.size()), 0);
  EXPECT_STREQ(mailhdr_subject(o), "s");
  mailhdr_free(o);
  mailhdr_free(h);
}

}  // namespace
