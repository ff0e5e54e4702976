// Header lines, folding, RFC 2047 words and the bounds of the header object.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "leak_check.h"

namespace {

// Raw header lines go in through mailhdr_parseline, mailhdr_mimedecode turns the kept fields into
// ISO-8859-1 texts, and the accessors read those texts. Tables drive the decoding of subjects and
// the splitting of senders; single tests cover folding, repeated fields, return codes and length
// bounds. Lines may still arrive after a decode, and another decode then brings the texts up to
// date. Some tests make chosen allocations fail, and the check inherited from LeakCheck follows
// each test, so a failed call must also release what it took.
class HeaderTest : public LeakCheck {};

struct WordCase {
  const char *name;
  const char *subject;  // the raw field value
  const char *expected; // ISO-8859-1
};

void PrintTo(const WordCase &c, std::ostream *os) { *os << c.name; }

// Blanks between two encoded words are dropped, while those beside plain text stay. Bytes of
// neighbouring words are joined before they are converted: ww== gives C3 and pA== gives A4, which
// only together are the UTF-8 form of E4. A word that cannot be read stays as it was written,
// whereas a character with no ISO-8859-1 form or spelling becomes a question mark. Some literals
// are split so that a hex escape does not swallow the next letter, or so that no trigraph forms,
// as in empty_word.
const WordCase kWordCases[] = {
    {"utf8_b", "=?UTF-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=", "Gr\xfc\xdf" "e aus K\xf6ln"},
    {"latin1_q", "=?iso-8859-1?q?Aufl=F6sung_f=FCr?=", "Aufl\xf6sung f\xfcr"},
    {"encoding_letter_case", "=?utf-8?b?R3LDvA==?= =?UTF-8?Q?=C3=BC?=", "Gr\xfc\xfc"},
    {"adjacent_words_drop_blank", "=?utf-8?q?a?= =?utf-8?q?b?=", "ab"},
    {"adjacent_words_drop_tabs", "=?utf-8?q?a?=\t \t=?iso-8859-1?q?b?=", "ab"},
    {"word_then_text_keeps_blank", "=?utf-8?q?a?= b", "a b"},
    {"text_then_word_keeps_blank", "Re: =?utf-8?q?b?=", "Re: b"},
    {"word_glued_to_text", "Re:=?utf-8?q?x?=", "Re:x"},
    {"utf8_char_split_across_words", "=?UTF-8?B?ww==?= =?UTF-8?B?pA==?=", "\xe4"},
    {"q_escape_of_question_mark", "=?utf-8?q?a=3Fb?=", "a?b"},
    {"q_bad_escape_stays", "=?utf-8?q?a=G1?=", "a=G1"},
    {"empty_word", "x =?utf-8?q?" "?= y", "x  y"},
    {"language_suffix", "=?utf-8*de?q?Stra=C3=9Fe?=", "Stra\xdf" "e"},
    {"outside_latin1_is_question_mark", "=?utf-8?b?4oSi?= 5", "? 5"},
    {"invalid_utf8_is_question_mark", "=?utf-8?q?a=FFb?=", "a?b"},
    {"windows_1252_extras", "=?windows-1252?q?=80_caf=E9?=", "EUR caf\xe9"},
    {"iconv_latin9", "=?iso-8859-15?q?=A4uro_=E9t=E9?=", "EURuro \xe9t\xe9"},
    {"iconv_latin2", "=?ISO-8859-2?Q?=E9_=B1?=", "\xe9 ?"},
    {"iconv_koi8", "=?koi8-r?q?=E1?=", "?"},
    {"unknown_charset_keeps_ascii", "=?x-no-such-charset?q?caf=E9?=", "caf?"},
    {"unterminated_word", "=?utf-8?q?abc", "=?utf-8?q?abc"},
    {"unknown_encoding_letter", "=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
    {"b_text_not_base64", "=?utf-8?b?@@@?=", "=?utf-8?b?@@@?="},
    {"missing_charset", "=?" "?q?abc?=", "=?" "?q?abc?="},
    {"blank_inside_word", "=?utf-8?q?a b?=", "=?utf-8?q?a b?="},
    {"broken_word_between_good_ones", "=?utf-8?q?a?= =?utf-8?b?!?= =?utf-8?q?c?=",
     "a =?utf-8?b?!?= c"},
    {"control_characters_become_blanks", "=?utf-8?q?a=0D=0Ab=00c?=", "a  b c"},
    {"raw_utf8", "Gr\xc3\xbc\xc3\x9f" "e", "Gr\xfc\xdf" "e"},
    {"raw_latin1", "Gr\xfc\xdf" "e", "Gr\xfc\xdf" "e"},
    // Not a charset name iconv is given: read as an unknown charset.
    {"charset_name_is_not_a_path", "=?../../etc/x?q?a=E9?=", "a?"},
};

// Text that is not text: control characters of every kind, and the signs
// ISO-8859-1 lacks, above all those mislabelled as ISO-8859-1.
const WordCase kShownCases[] = {
    {"raw_windows_quotes_dashes_dots", "\x93quoted\x94 \x96 \x85", "\"quoted\" - ..."},
    {"raw_windows_single_quotes_and_euro", "\x91it\x92s\x82 \x80" "5", "'it's' EUR5"},
    {"latin1_label_read_as_windows_1252", "=?iso-8859-1?q?=84Angebot=93_=96_=80?=",
     "\"Angebot\" - EUR"},
    {"us_ascii_label_read_as_windows_1252", "=?us-ascii?q?it=92s_=97_ok?=", "it's - ok"},
    {"windows_1252_signs_latin1_lacks", "=?windows-1252?q?=99_=8A=83=95?=", "? ???"},
    {"windows_1252_unused_places_are_controls", "=?windows-1252?q?a=81b=9Dc?=", "a b c"},
    {"raw_latin1_letters_unchanged", "\xc4\xe4\xa0\xff", "\xc4\xe4\xa0\xff"},
    {"utf8_german_quotes_and_euro", "=?utf-8?B?4oCeQW5nZWJvdOKAnCBmw7xyIDEwIOKCrA==?=",
     "\"Angebot\" f\xfcr 10 EUR"},
    // The ends of each range, then the characters just outside them.
    {"utf8_plain_forms_and_their_neighbours",
     "=?utf-8?q?=E2=80=92=E2=80=94=E2=80=98=E2=80=9B=E2=80=9C=E2=80=9F=E2=80=A6?=",
     "--''\"\"..."},
    {"utf8_outside_the_plain_forms",
     "=?utf-8?q?=E2=80=91=E2=80=95=E2=80=97=E2=80=A0=E2=80=A5=E2=80=A7=E2=82=AB?=", "???????"},
    {"iconv_output_takes_the_same_table", "=?windows-1250?q?=84Dobr=FD=93?=",
     "\"Dobr\xfd\""},
    {"iconv_greek_quotes", "=?iso-8859-7?q?=A1x=A2?=", "'x'"},
    {"nul_in_q_word", "=?utf-8?q?a=00b?=", "a b"},
    {"nul_in_b_word", "=?utf-8?b?YQBi?=", "a b"},
    {"del_in_word", "=?iso-8859-1?q?a=7Fb?=", "a b"},
    {"raw_del", "a\x7f" "b", "a b"},
    {"raw_tab_and_escape", "a\tb\x1b" "c", "a b c"},
    {"c1_written_in_utf8", "=?utf-8?q?a=C2=85b=C2=9Fc?=", "a b c"},
    {"raw_c1_written_in_utf8", "a\xc2\x85" "b", "a b"},
};

class WordTest : public HeaderTest, public ::testing::WithParamInterface<WordCase> {};

TEST_P(WordTest, DecodesSubject) {
  std::string line = std::string("Subject: ") + GetParam().subject;
  Header hdr{line.c_str()};
  EXPECT_STREQ(mailhdr_subject(hdr.h), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rfc2047, WordTest, ::testing::ValuesIn(kWordCases),
                         [](const auto &info) { return std::string(info.param.name); });
// The second prefix keeps the two tables apart, so a row name needs to be unique only within its
// own table.
INSTANTIATE_TEST_SUITE_P(Shown, WordTest, ::testing::ValuesIn(kShownCases),
                         [](const auto &info) { return std::string(info.param.name); });

struct FromCase {
  const char *name;
  std::vector<const char *> lines;
  const char *display;
  const char *address;
};

void PrintTo(const FromCase &c, std::ostream *os) { *os << c.name; }

// Quotes around a name and the backslashes inside it are removed. An address without angle
// brackets takes its name from a comment after it; with neither, the name stays empty rather than
// repeating the address. Only the first mailbox counts, so the name of a second one never shows.
// An angle bracket left open takes the rest of the field as the address.
const FromCase kFromCases[] = {
    {"quoted_name_with_comma", {"From: \"Doe, John\" <john@example.com>"}, "Doe, John",
     "john@example.com"},
    {"encoded_name", {"From: =?utf-8?q?J=C3=BCrgen_M=C3=BCller?= <jm@example.de>"},
     "J\xfcrgen M\xfcller", "jm@example.de"},
    {"encoded_word_inside_quotes", {"From: \"=?utf-8?q?J=C3=BCrgen?=\" <j@example.de>"},
     "J\xfcrgen", "j@example.de"},
    {"escaped_quotes", {"From: \"Jo \\\"the\\\" man\" <jo@example.com>"}, "Jo \"the\" man",
     "jo@example.com"},
    {"address_with_comment", {"From: john@example.com (John Doe)"}, "John Doe",
     "john@example.com"},
    {"bare_address", {"From: john@example.com"}, "", "john@example.com"},
    {"angle_address_only", {"From: <john@example.com>"}, "", "john@example.com"},
    {"first_of_several", {"From: a@example.com, \"B, C\" <b@example.com>"}, "", "a@example.com"},
    {"folded", {"From: \"Long Name\"", "\t<long@example.com>"}, "Long Name", "long@example.com"},
    {"unclosed_angle", {"From: Name <name@example.com"}, "Name", "name@example.com"},
    {"empty", {"From:"}, "", ""},
    {"missing", {"Subject: x"}, "", ""},
};

class FromTest : public HeaderTest, public ::testing::WithParamInterface<FromCase> {};

TEST_P(FromTest, SplitsNameAndAddress) {
  Header hdr;
  for (const char *line : GetParam().lines) mailhdr_parseline(hdr.h, line);
  mailhdr_mimedecode(hdr.h);
  EXPECT_STREQ(mailhdr_from_name(hdr.h), GetParam().display);
  EXPECT_STREQ(mailhdr_from_address(hdr.h), GetParam().address);
}

INSTANTIATE_TEST_SUITE_P(Sender, FromTest, ::testing::ValuesIn(kFromCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HeaderTest, KeepsTheFieldsItNeeds) {
  // Field names match in any letter case but as a whole, so X-Subject must not replace the
  // subject. The folded line after Received belongs to an ignored field and is dropped with it.
  Header hdr{"Return-Path: <bounce@example.com>",
             "Received: from mx.example.com (mx [192.0.2.1])",
             "\tby pop.example.com; Tue, 1 Jan 2019 10:00:00 +0000",
             "SUBJECT: Hallo",
             "to: a@example.com",
             "Cc: c@example.com",
             "Message-ID: <1234@example.com>",
             "Content-Type: multipart/alternative;",
             "\tboundary=\"b1\"",
             "Content-Transfer-Encoding:  7bit  ",
             "X-Subject: not this"};
  EXPECT_STREQ(mailhdr_subject(hdr.h), "Hallo");
  EXPECT_STREQ(mailhdr_to(hdr.h), "a@example.com");
  EXPECT_STREQ(mailhdr_cc(hdr.h), "c@example.com");
  EXPECT_STREQ(mailhdr_message_id(hdr.h), "<1234@example.com>");
  // Only the line break of the fold goes here: the tab stays, unlike in the subject, where it
  // becomes a blank.
  EXPECT_STREQ(mailhdr_content_type(hdr.h), "multipart/alternative;\tboundary=\"b1\"");
  EXPECT_STREQ(mailhdr_transfer_encoding(hdr.h), "7bit");
}

TEST_F(HeaderTest, UnfoldsContinuationLines) {
  // The three blanks before the last word stay as they are; unfolding does not shorten a run.
  Header hdr{"Subject: =?utf-8?q?Gr=C3=BC?=", " =?utf-8?q?=C3=9Fe?=", "\tund", "   mehr"};
  // Blanks between the two words go; the tab of the fold becomes a blank.
  EXPECT_STREQ(mailhdr_subject(hdr.h), "Gr\xfc\xdf" "e und   mehr");
}

TEST_F(HeaderTest, ValueMayStartOnTheFoldedLine) {
  Header hdr{"Subject:", "  starts here  ", "Message-ID:", " <id@example.com>"};
  EXPECT_STREQ(mailhdr_subject(hdr.h), "starts here");
  EXPECT_STREQ(mailhdr_message_id(hdr.h), "<id@example.com>");
}

TEST_F(HeaderTest, ParselineResults) {
  Header hdr;
  // 0 means the line was kept, 1 that it was ignored and -1 that an argument was null.
  EXPECT_EQ(mailhdr_parseline(hdr.h, "Subject: s"), 0);
  EXPECT_EQ(mailhdr_parseline(hdr.h, " more"), 0);
  EXPECT_EQ(mailhdr_parseline(hdr.h, "X-Mailer: m"), 1);
  EXPECT_EQ(mailhdr_parseline(hdr.h, " continued X-Mailer"), 1);
  EXPECT_EQ(mailhdr_parseline(hdr.h, "no colon here"), 1);
  // A line without a colon closes the open field, so this one has nothing to continue.
  EXPECT_EQ(mailhdr_parseline(hdr.h, " not after a kept field"), 1);
  // Subject is a field that is kept, but only its first occurrence.
  EXPECT_EQ(mailhdr_parseline(hdr.h, "Subject: second"), 1);
  EXPECT_EQ(mailhdr_parseline(hdr.h, nullptr), -1);
  EXPECT_EQ(mailhdr_parseline(nullptr, "Subject: x"), -1);
  mailhdr_mimedecode(hdr.h);
  EXPECT_STREQ(mailhdr_subject(hdr.h), "s more");
}

TEST_F(HeaderTest, IgnoredFieldsDoNotContinueKeptOnes) {
  // The folded line follows X-Spam, so it must not reach the subject; the last line is read as a
  // second Subject and ignored.
  Header hdr{"Subject: one", "X-Spam: yes", " two", "Subject : three"};
  EXPECT_STREQ(mailhdr_subject(hdr.h), "one");
}

TEST_F(HeaderTest, ObsoleteBlankBeforeColon) {
  Header hdr{"Subject\t : spaced"};
  EXPECT_STREQ(mailhdr_subject(hdr.h), "spaced");
}

TEST_F(HeaderTest, RecipientFieldsAreJoined) {
  // Repeated fields are joined with a comma and a blank, even with another field between them. The
  // second To line ends in its own comma, and its fold brings the blank. The empty To at the end
  // adds no separator.
  Header hdr{"To: a@example.com", "Cc: c@example.com", "To: b@example.com,", " d@example.com",
             "To:"};
  EXPECT_STREQ(mailhdr_to(hdr.h), "a@example.com, b@example.com, d@example.com");
  EXPECT_STREQ(mailhdr_cc(hdr.h), "c@example.com");
}

TEST_F(HeaderTest, AccessorsNeverNull) {
  Header hdr{"X-Only: this"};
  for (const char *text :
       {mailhdr_subject(hdr.h), mailhdr_from_name(hdr.h), mailhdr_from_address(hdr.h),
        mailhdr_to(hdr.h), mailhdr_cc(hdr.h), mailhdr_message_id(hdr.h),
        mailhdr_content_type(hdr.h), mailhdr_transfer_encoding(hdr.h), mailhdr_subject(nullptr),
        mailhdr_content_type(nullptr)})
    EXPECT_STREQ(text, "");
  EXPECT_EQ(mailhdr_date(nullptr), 0u);
  EXPECT_EQ(MAILHDR_DATE(hdr.h), 0u);
}

TEST_F(HeaderTest, DecodedTextsAppearWithMimedecodeAndFollowLaterLines) {
  Header hdr;
  mailhdr_parseline(hdr.h, "Subject: =?utf-8?q?=C3=A4?=");
  EXPECT_STREQ(mailhdr_subject(hdr.h), "");
  EXPECT_EQ(mailhdr_mimedecode(hdr.h), 0);
  EXPECT_STREQ(mailhdr_subject(hdr.h), "\xe4");
  // This continues a field already decoded. The blank before the second word disappears only if
  // both words are decoded together, from the raw text.
  mailhdr_parseline(hdr.h, " =?utf-8?q?=C3=B6?=");
  EXPECT_EQ(mailhdr_mimedecode(hdr.h), 0);
  EXPECT_STREQ(mailhdr_subject(hdr.h), "\xe4\xf6");
}

// Decoding drops raw texts it no longer needs; what comes after must still
// read as if every raw text were kept.
TEST_F(HeaderTest, DecodingTwiceOrBetweenLinesChangesNothingElse) {
  Header hdr{"Subject: plain words", "From: Ann <a@example.com>", "To: t@example.com",
             "Content-Type: text/plain; charset=utf-8", "Message-ID: <1@example.com>"};
  ASSERT_EQ(mailhdr_mimedecode(hdr.h), 0);
  ASSERT_EQ(mailhdr_mimedecode(hdr.h), 0);
  EXPECT_STREQ(mailhdr_subject(hdr.h), "plain words");
  EXPECT_STREQ(mailhdr_from_name(hdr.h), "Ann");
  EXPECT_STREQ(mailhdr_to(hdr.h), "t@example.com");
  // To equalled its decoded text; a later To line must join onto it.
  mailhdr_parseline(hdr.h, "To: =?utf-8?q?u=C3=A4?=@example.com");
  // The first subject must still count as present, although its raw text may be gone.
  mailhdr_parseline(hdr.h, "Subject: a second subject is ignored");
  ASSERT_EQ(mailhdr_mimedecode(hdr.h), 0);
  EXPECT_STREQ(mailhdr_to(hdr.h), "t@example.com, u\xe4@example.com");
  EXPECT_STREQ(mailhdr_subject(hdr.h), "plain words");
  EXPECT_STREQ(mailhdr_content_type(hdr.h), "text/plain; charset=utf-8");
  EXPECT_STREQ(mailhdr_message_id(hdr.h), "<1@example.com>");
}

TEST_F(HeaderTest, AFailedDecodeIsMendedByTheNext) {
  Header hdr{"Subject: =?utf-8?q?=C3=BC?=", "Cc: c@example.com"};
  // The constructor has decoded once, so a failure here must also clear the text shown before.
  // Beyond the number of allocations a decode makes, n hits nothing and the call succeeds, hence
  // the test of rc.
  for (unsigned long n = 1; n < 6; ++n) {
    slab_fail_nth(n);
    const int rc = mailhdr_mimedecode(hdr.h);
    slab_fail_nth(0);
    if (rc < 0) {
      EXPECT_STREQ(mailhdr_subject(hdr.h), "") << "a failed decode shows nothing half-made";
    }
    // No line is fed again, so the raw fields must have survived the failure.
    ASSERT_EQ(mailhdr_mimedecode(hdr.h), 0);
    EXPECT_STREQ(mailhdr_subject(hdr.h), "\xfc");
    EXPECT_STREQ(mailhdr_cc(hdr.h), "c@example.com");
  }
}

TEST_F(HeaderTest, LongFieldIsCutAtItsBound) {
  Header hdr;
  std::string subject = "Subject: " + std::string(5000, 'x');
  mailhdr_parseline(hdr.h, subject.c_str());
  for (int i = 0; i < 10; ++i) mailhdr_parseline(hdr.h, " yyyyyyyyyy");
  mailhdr_mimedecode(hdr.h);
  // The field is full after 1024 of the 5000 letters, so no y from the folded lines gets in.
  EXPECT_EQ(std::string(mailhdr_subject(hdr.h)), std::string(1024, 'x'));
}

// Signs spelt in several letters lengthen a text: it stays within its
// field's bound, and a sign that does not fit whole is not cut in two.
TEST_F(HeaderTest, SpeltOutSignsStayWithinTheFieldBound) {
  struct Case {
    const char *field;
    std::string value;
    std::string (*accessor_text)(const mailhdr *);
    std::string expected;
  };
  auto subject = [](const mailhdr *h) { return std::string(mailhdr_subject(h)); };
  auto from_name = [](const mailhdr *h) { return std::string(mailhdr_from_name(h)); };
  auto to = [](const mailhdr *h) { return std::string(mailhdr_to(h)); };
  // 341 times three dots are 1023; one more set would need 1026, above the bound of 1024.
  std::string dots;
  for (int i = 0; i < 341; ++i) dots += "...";
  // With 1022 letters EUR would end at 1025, so it is left out whole and the y after it is not
  // moved up. With 1021 it ends at 1024 and fits.
  const Case cases[] = {
      {"Subject", std::string(1024, '\x85'), subject, dots},
      {"Subject", std::string(1022, 'x') + "\x80y", subject, std::string(1022, 'x')},
      {"Subject", std::string(1021, 'x') + "\x80", subject, std::string(1021, 'x') + "EUR"},
      // Base64 words shrink on the wire but lengthen on the screen.
      {"Subject", "=?iso-8859-1?b?" + [] {
         std::string s;
         // The 250 groups are 1000 characters in the line but 750 bytes decoded, which spelt as
         // dots would be 2250.
         for (int i = 0; i < 250; ++i) s += "hYWF";  // three 0x85 bytes each
         return s;
       }() + "?=", subject, dots},
      {"From", std::string(1000, '\x85') + " <a@example.com>", from_name, dots},
      {"To", std::string(2000, '\x80'), to, [] {
         std::string s;
         for (int i = 0; i < 682; ++i) s += "EUR";
         return s;
       }()},
  };
  for (const Case &c : cases) {
    Header hdr{(std::string(c.field) + ": " + c.value).c_str()};
    EXPECT_EQ(c.accessor_text(hdr.h), c.expected) << c.field << " of " << c.value.size();
  }
}

TEST_F(HeaderTest, HundredThousandLinesKeepMemoryBounded) {
  size_t before = slab_live_bytes();
  Header hdr;
  size_t peak = 0;
  mailhdr_parseline(hdr.h, "Subject: =?utf-8?q?start?=");
  for (int i = 0; i < 100000; ++i) {
    // Only the first round extends the subject. In later rounds the folded line follows a Cc line
    // and extends that, so To and Cc are the fields pressed against their bounds.
    switch (i % 4) {
      case 0: mailhdr_parseline(hdr.h, " =?utf-8?q?=C3=A4=C3=B6=C3=BC?= folded text line"); break;
      case 1: mailhdr_parseline(hdr.h, "To: someone.with.a.long.name@example.com"); break;
      case 2: mailhdr_parseline(hdr.h, "Received: from somewhere by elsewhere"); break;
      case 3: mailhdr_parseline(hdr.h, "Cc: x@example.com"); break;
    }
    if (i % 1000 == 0 && slab_live_bytes() - before > peak) peak = slab_live_bytes() - before;
  }
  mailhdr_mimedecode(hdr.h);
  size_t after = slab_live_bytes() - before;
  // The peak is sampled while raw texts grow; the second figure is taken after the decode, when
  // the decoded texts exist as well.
  EXPECT_LT(peak, 16u * 1024);
  EXPECT_LT(after, 16u * 1024);
  EXPECT_LE(strlen(mailhdr_subject(hdr.h)), 1024u);
  EXPECT_LE(strlen(mailhdr_to(hdr.h)), 2048u);
  EXPECT_EQ(std::string(mailhdr_subject(hdr.h)).substr(0, 8), "start\xe4\xf6\xfc");
}

TEST_F(HeaderTest, ObjectsOutliveExit) {
  EXPECT_EQ(mailhdr_init(), 0);
  // Allocated before the exit and used after it: parsing, decoding, dating and freeing must not
  // need the library's set-up state.
  mailhdr *h = mailhdr_alloc();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(MAILHDR_DATE(h), 0u);
  mailhdr_exit();
  mailhdr_parseline(h, "Subject: after exit");
  mailhdr_parseline(h, "Date: Tue, 1 Jan 2019 10:00:00 +0000");
  mailhdr_mimedecode(h);
  mailhdr_compute_date(h);
  EXPECT_STREQ(mailhdr_subject(h), "after exit");
  EXPECT_NE(MAILHDR_DATE(h), 0u);
  mailhdr_free(h);
  mailhdr_free(nullptr);
  EXPECT_EQ(mailhdr_init(), 0);
}

// Each allocation in turn fails; nothing may leak or crash, and a failed call
// says so.
TEST_F(HeaderTest, EveryAllocationFailureIsSurvived) {
  for (unsigned long n = 1; n < 40; ++n) {
    // Armed before mailhdr_alloc, so n = 1 fails the object itself and higher values fail ever
    // later steps.
    slab_fail_nth(n);
    mailhdr *h = mailhdr_alloc();
    int rc = 0;
    if (h != nullptr) {
      // Each comparison gives 0 or 1 and rc collects them. The calls continue after a failure, so
      // later ones meet an object that may lack a line.
      rc |= mailhdr_parseline(h, "Subject: =?utf-8?q?x?=") < 0;
      rc |= mailhdr_parseline(h, " y") < 0;
      rc |= mailhdr_parseline(h, "From: \"N\" <a@b>") < 0;
      rc |= mailhdr_parseline(h, "To: t@b") < 0;
      rc |= mailhdr_parseline(h, "Date: 1 Jan 2019") < 0;
      rc |= mailhdr_mimedecode(h) < 0;
      EXPECT_NE(mailhdr_subject(h), nullptr);
      EXPECT_NE(mailhdr_from_name(h), nullptr);
    }
    slab_fail_nth(0);
    // If every call claimed success, the texts must be whole; a failure passed over in silence
    // would show here.
    if (h != nullptr && rc == 0) {
      EXPECT_STREQ(mailhdr_subject(h), "x y");
      EXPECT_STREQ(mailhdr_from_address(h), "a@b");
    }
    // Only the first allocation can cost the object, so a null with n above 1 is an error.
    EXPECT_TRUE(h != nullptr || n == 1);
    mailhdr_free(h);
  }
}

}  // namespace
