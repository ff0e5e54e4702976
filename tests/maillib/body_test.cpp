// Body previews decoded in the caller's buffer.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "leak_check.h"

namespace {

// The text a body keeps: the engine's buffer holds one byte more.
constexpr size_t kText = 4096;

// A body as the engine leaves it: header parsed, the body lines in a
// zero-filled 4097-byte buffer; truncated: cut at the buffer.
struct Mail {
  mailhdr *header = nullptr;
  char *body = nullptr;
  size_t len = 0;
  int truncated = 0;
  // The header lines are parsed in the order given, and the body is filled from raw. The cut is
  // not worked out from raw's size: a row that stands for a cut body has to say so itself.
  Mail(const std::vector<const char *> &lines, const std::string &raw, int cut = 0) {
    header = mailhdr_alloc();
    for (const char *line : lines) mailhdr_parseline(header, line);
    mailhdr_mimedecode(header);
    mailhdr_compute_date(header);
    // The zeroed extra byte keeps the body terminated even when all 4096 text bytes are used.
    body = static_cast<char *>(SLAB_CALLOC(1, kText + 1));
    len = raw.size() < kText ? raw.size() : kText;
    memcpy(body, raw.data(), len);
    truncated = cut;
  }
  // A Mail owns the header and the body. It must not be copied, as both copies would free the same
  // two blocks.
  ~Mail() {
    mailhdr_free(header);
    SLAB_FREE(body);
  }
  // A body cut at the buffer is a preview as well.
  long decode(int flags) {
    // Decoding happens in place: body is input and output, len says how much of it is input, and
    // the capacity passed includes the terminator's byte.
    const long n = mime_decode_text(body, kText + 1, len, mailhdr_content_type(header),
                                    mailhdr_transfer_encoding(header),
                                    flags | (truncated != 0 ? MAILLIB_DECODE_PREVIEW : 0));
    // A failed decode returns a negative number and leaves len as it was, so text() still shows
    // the whole undecoded body afterwards.
    if (n >= 0) len = static_cast<size_t>(n);
    return n;
  }
  // Built from len and not from the terminator, so a NUL inside the text would show up in a
  // comparison.
  std::string text() const { return std::string(body, len); }
};

struct BodyCase {
  const char *name;
  std::vector<const char *> header;
  std::string body;
  int truncated;
  // Passed to the decoder, with the preview flag added when truncated is set. The rows for "d=F"
  // show the difference: flags 0 on an uncut body keeps all three characters, flags 1 drops the
  // unfinished escape and leaves "d".
  int flags;
  std::string expected;
};

// GoogleTest finds this by argument type and prints the row's name in place of the struct's raw
// bytes.
void PrintTo(const BodyCase &c, std::ostream *os) { *os << c.name; }

const char *kQpLatin1[] = {"Content-Type: text/plain; charset=iso-8859-1",
                           "Content-Transfer-Encoding: quoted-printable"};
const char *kQpUtf8[] = {"Content-Type: text/plain; charset=\"UTF-8\"",
                         "Content-Transfer-Encoding: Quoted-Printable"};
const char *kB64Utf8[] = {"Content-Type: text/plain; charset=utf-8",
                          "Content-Transfer-Encoding: base64"};

// Taking a reference to an array of exactly two lines gives the size at compile time; a list of
// another length does not compile.
std::vector<const char *> hdr(const char *const (&lines)[2]) { return {lines[0], lines[1]}; }

// The HTML part comes first, so a decoder that took the first part would fail. The plain part's
// charset stands on a folded line, and the text before the first delimiter and after the last must
// not appear. The line end before "--b1--" belongs to the delimiter, which is why the expected
// text ends without one.
const std::string kAlternative =
    "This is a multi-part message in MIME format.\r\n"
    "--b1\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>HTML</p>\r\n"
    "--b1\r\n"
    "Content-Type: text/plain;\r\n"
    " charset=iso-8859-1\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Gr=FC=DFe\r\n"
    "--b1--\r\n"
    "epilogue\r\n";

// The wanted text sits one level down, in the inner multipart, so the search has to enter the
// first outer part and use that part's own boundary.
const std::string kNested =
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=\"inner\"\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "R3LDvMOfZSBhdXMgS8O2bG4=\r\n"
    "--inner\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<b>x</b>\r\n"
    "--inner--\r\n"
    "--outer\r\n"
    "Content-Type: application/pdf\r\n"
    "\r\n"
    "JVBERi0=\r\n"
    "--outer--\r\n";

// Expected texts are in a one-byte charset, whatever the body came in: the two UTF-8 bytes C3 BC
// turn into the single byte FC. For the cut rows, take "SGVsbG8gV": two full groups give "Hel" and
// "lo ", and the lone V holds only six bits, so no byte comes of it. "R3LD" gives "Gr" and the
// byte C3, the first half of a character; a cut body drops it, an uncut one shows "?".
const BodyCase kBodyCases[] = {
    {"plain_untouched", {}, "Hello\r\nWorld\r\n", 0, 1, "Hello\r\nWorld\r\n"},
    {"plain_raw_utf8", {"Content-Type: text/plain"}, "Gr\xc3\xbc\xc3\x9f" "e\r\n", 0, 1,
     "Gr\xfc\xdf" "e\r\n"},
    {"seven_bit_latin1", {"Content-Type: text/plain; charset=ISO-8859-1"}, "Gr\xfc\r\n", 0, 1,
     "Gr\xfc\r\n"},
    {"windows_1252", {"Content-Type: text/plain; charset=windows-1252"}, "caf\xe9 \x80\r\n", 0,
     1, "caf\xe9 EUR\r\n"},
    {"iconv_charset", {"Content-Type: text/plain; charset=iso-8859-15"}, "\xa4 caf\xe9\r\n", 0,
     1, "EUR caf\xe9\r\n"},
    {"qp_latin1_soft_break", hdr(kQpLatin1), "Aufl=F6sung f=FCr=\r\n alle\r\nZeile 2\r\n", 0, 1,
     "Aufl\xf6sung f\xfcr alle\r\nZeile 2\r\n"},
    {"qp_utf8", hdr(kQpUtf8), "Gr=C3=BC=C3=9Fe=3D\r\n", 0, 1, "Gr\xfc\xdf" "e=\r\n"},
    {"qp_transport_blanks_removed", hdr(kQpLatin1), "abc   \r\ndef\t\r\n", 0, 1,
     "abc\r\ndef\r\n"},
    {"qp_bare_line_feeds_kept", hdr(kQpLatin1), "a=3D\nb\n", 0, 1, "a=\nb\n"},
    {"qp_bad_escape_stays", hdr(kQpLatin1), "a=ZZb =4\r\n", 0, 1, "a=ZZb =4\r\n"},
    {"qp_cut_inside_escape", hdr(kQpLatin1), "abc\r\nd=F", 1, 1, "abc\r\nd"},
    {"qp_cut_after_equals", hdr(kQpLatin1), "abc\r\nd=", 1, 1, "abc\r\nd"},
    {"qp_cut_inside_utf8_char", hdr(kQpUtf8), "Gr=C3=BC=C3", 1, 1, "Gr\xfc"},
    {"qp_complete_body_keeps_tail", hdr(kQpLatin1), "d=F", 0, 0, "d=F"},
    {"qp_preview_flag_alone_drops_tail", hdr(kQpLatin1), "d=F", 0, 1, "d"},
    {"base64_utf8", hdr(kB64Utf8), "R3LDvMOf\r\nZSBhdXMgS8O2bG4=\r\n", 0, 1,
     "Gr\xfc\xdf" "e aus K\xf6ln"},
    {"base64_cut_inside_group", hdr(kB64Utf8), "SGVsbG8gV29ybGQ", 1, 1, "Hello World"},
    {"base64_cut_one_char_into_group", hdr(kB64Utf8), "SGVsbG8gV", 1, 1, "Hello "},
    {"base64_cut_inside_utf8_char", hdr(kB64Utf8), "R3LD", 1, 1, "Gr"},
    {"base64_incomplete_char_uncut", hdr(kB64Utf8), "R3LD", 0, 0, "Gr?"},
    {"base64_nul_byte", hdr(kB64Utf8), "YQBi\r\n", 0, 1, "a b"},
    {"base64_euro_sign", hdr(kB64Utf8), "R3LDtsOfZTogNSDigqwNCg==\r\n", 0, 1,
     "Gr\xf6\xdf" "e: 5 EUR\r\n"},
    {"base64_stray_characters", hdr(kB64Utf8), "SGVs*bG8=\r\nIGlnbm9yZWQ=\r\n", 0, 1, "Hello"},
    {"multipart_alternative", {"Content-Type: multipart/alternative; boundary=\"b1\""},
     kAlternative, 0, 1, "Gr\xfc\xdf" "e"},
    {"multipart_without_closing_delimiter",
     {"Content-Type: multipart/alternative; boundary=b1"},
     "--b1\r\nContent-Type: text/plain\r\n\r\nline one\r\nline two\r\n", 1, 1,
     "line one\r\nline two\r\n"},
    {"multipart_text_part_cut_in_qp",
     {"Content-Type: multipart/mixed; boundary=b1"},
     "--b1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nGr=FC=D", 1, 1, "Gr\xfc"},
    {"multipart_cut_in_part_header", {"Content-Type: multipart/mixed; boundary=b1"},
     "--b1\r\nContent-Type: text/pl", 1, 1, ""},
    {"nested_multipart", {"Content-Type: multipart/mixed; boundary=outer"}, kNested, 0, 1,
     "Gr\xfc\xdf" "e aus K\xf6ln"},
    {"no_boundary_parameter", {"Content-Type: multipart/alternative"},
     "preamble\r\n--guess\r\nContent-Type: text/plain\r\n\r\nfound\r\n--guess--\r\n", 0, 1,
     "found"},
    {"no_boundary_no_delimiter", {"Content-Type: multipart/mixed"}, "just text\r\n", 0, 1, ""},
    {"boundary_with_specials", {"Content-Type: multipart/mixed; boundary=\"=_a/b:c?d\""},
     "--=_a/b:c?d\r\n\r\ndefault type\r\n--=_a/b:c?d--  \r\n", 0, 1, "default type"},
    {"delimiter_prefix_is_not_delimiter", {"Content-Type: multipart/mixed; boundary=b"},
     "--b\r\n\r\n--bb is text\r\n--b--\r\n", 0, 1, "--bb is text"},
    {"attachment_skipped",
     {"Content-Type: multipart/mixed; boundary=b"},
     "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=a.txt\r\n\r\n"
     "file\r\n--b\r\nContent-Type: text/plain\r\n\r\nmessage\r\n--b--\r\n",
     0, 1, "message"},
    {"no_text_part", {"Content-Type: multipart/mixed; boundary=b"},
     "--b\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--b--\r\n", 0, 1, ""},
    {"html_only", {"Content-Type: text/html; charset=utf-8"}, "<p>x</p>\r\n", 0, 1, ""},
    // Control characters become blanks; line ends and tabs stay.
    {"controls_become_blanks", {}, "a\x01" "b\tc\x7f\r\nd\x0c\ne\x1b", 0, 1,
     "a b\tc \r\nd \ne "},
    {"raw_windows_quotes_dashes_dots", {}, "\x93quoted\x94 \x96 \x85\r\n", 0, 1,
     "\"quoted\" - ...\r\n"},
    {"qp_latin1_windows_signs", hdr(kQpLatin1), "=93quoted=94 =96 =85 =80=\r\n5=81=99\r\n", 0,
     1, "\"quoted\" - ... EUR5 ?\r\n"},
    {"base64_latin1_windows_signs",
     {"Content-Type: text/plain; charset=iso-8859-1", "Content-Transfer-Encoding: base64"},
     "k2GUCYUNCoGZ\r\n", 0, 1, "\"a\"\t...\r\n ?"},
    {"base64_utf8_german_quotes_and_euro", hdr(kB64Utf8),
     "4oCeQW5nZWJvdOKAnCBmw7xyIDEwIOKCrA==\r\n", 0, 1, "\"Angebot\" f\xfcr 10 EUR"},
    {"qp_utf8_plain_forms", hdr(kQpUtf8),
     "=E2=80=9Ea=E2=80=9C =E2=80=93 =E2=80=A6=E2=84=A2 =C2=85\r\n", 0, 1,
     "\"a\" - ...?  \r\n"},
    {"empty_body", hdr(kB64Utf8), "", 0, 1, ""},
};

class BodyTest : public LeakCheck, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodyTest, DecodesPreview) {
  const BodyCase &c = GetParam();
  Mail mail(c.header, c.body, c.truncated);
  // The return value is the length of the decoded text, 0 when there is no text to show; -1 is
  // kept for failure.
  EXPECT_EQ(mail.decode(c.flags), static_cast<long>(c.expected.size()));
  EXPECT_EQ(mail.text(), c.expected);
  // Equal lengths mean that no NUL is left inside the text. "YQBi" decodes to a, NUL, b and has to
  // come out as "a b".
  EXPECT_EQ(strlen(mail.body), mail.len);
  // Decoded text is often shorter than its source, so the rest must be wiped: 15 base64 characters
  // become the 11 of "Hello World", and bytes 11 to 14 would otherwise keep old input. The loop
  // includes index 4096, the terminator.
  for (size_t i = mail.len; i <= kText; ++i) ASSERT_EQ(mail.body[i], 0);
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Bodies, BodyTest, ::testing::ValuesIn(kBodyCases),
                         [](const auto &info) { return std::string(info.param.name); });

class BodyRecordTest : public LeakCheck {};

TEST_F(BodyRecordTest, NoBufferIsRefusedAndNoHeaderFieldsReadAsPlainText) {
  EXPECT_EQ(mime_decode_text(nullptr, kText + 1, 6, "", "", 1), -1);
  Mail mail({}, "te=41xt\r\n");
  // A capacity of 0 is refused like a missing buffer, and the next check shows that the body was
  // not touched.
  EXPECT_EQ(mime_decode_text(mail.body, 0, mail.len, nullptr, nullptr, 1), -1);
  EXPECT_EQ(mail.text(), "te=41xt\r\n");
  // Absent fields are text/plain in 7bit: nothing to undo.
  EXPECT_EQ(mime_decode_text(mail.body, kText + 1, mail.len, nullptr, nullptr, 1), 9);
  EXPECT_EQ(mail.text(), "te=41xt\r\n");
}

TEST_F(BodyRecordTest, FullBufferStaysWithinIt) {
  std::string body;
  while (body.size() + 100 <= kText) body += std::string(98, 'a') + "\r\n";
  // The loop adds 40 lines of 100 bytes, and 96 more bytes fill the last gap: 4000 + 96 = 4096,
  // exactly the text limit.
  body += std::string(kText - body.size(), 'b');
  ASSERT_EQ(body.size(), kText);
  Mail mail({"Content-Type: text/plain; charset=iso-8859-1"}, body, 1);
  EXPECT_EQ(mail.decode(1), static_cast<long>(kText));
  EXPECT_EQ(mail.text(), body);
  EXPECT_EQ(mail.body[kText], '\0');
}

// A sign spelt out lengthens the text; it stops at the buffer, never cut in two.
TEST_F(BodyRecordTest, SpeltOutSignsStopAtTheBuffer) {
  // Each 85 byte is spelt "...", so 4096 input bytes would need 12288. 1365 signs take 4095 bytes;
  // the next would need three where one is left, so the text ends at 4095.
  Mail mail({"Content-Type: text/plain; charset=iso-8859-1"},
            std::string(kText, '\x85'), 1);
  std::string dots;
  while (dots.size() + 3 <= kText) dots += "...";
  EXPECT_EQ(mail.decode(1), static_cast<long>(dots.size()));
  EXPECT_EQ(mail.text(), dots);
  EXPECT_EQ(mail.body[kText], '\0');
}

TEST_F(BodyRecordTest, AllocationFailureLeavesBodyAlone) {
  Mail mail({"Content-Transfer-Encoding: base64"}, "SGVsbG8=\r\n");
  // Armed only after the Mail is built, since the constructor allocates too and would use up the
  // failure.
  slab_fail_nth(1);
  EXPECT_EQ(mail.decode(1), -1);
  slab_fail_nth(0);
  EXPECT_EQ(mail.text(), "SGVsbG8=\r\n");
  // The same Mail decodes once memory is back, which works only because the failed call left both
  // the body and len alone.
  EXPECT_EQ(mail.decode(1), 5);
  EXPECT_EQ(mail.text(), "Hello");
}

}  // namespace
