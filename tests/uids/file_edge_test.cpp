// The store file's edge: its characters (ISO-8859-1 bytes, checked against an
// independent XML reader), Mini-XML's messages, and what a crash, a full disk
// or a careless admin may leave at or beside the store path.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "uids_fixture.h"

namespace uidstest {
namespace {

// Two lower-case digits per byte, the form Python's bytes.hex() prints, so the two sides can be
// compared as plain text: "m\xf6" becomes "6df6".
std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned. Where char is signed, 0xF6 would be -10 and the shift
  // would give a negative index into digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Python's XML reader on the file: one line "element attribute hex" per
// attribute, the value's characters as ISO-8859-1 bytes ("beyond" where one
// lies above U+00FF, "!" and the error where the file does not parse).
std::string python_view(const std::string &path) {
  // The shell sees the program in double quotes, so the Python text uses single quotes throughout.
  // The path stands between single quotes and must not hold one itself. default=0 is there for an
  // empty attribute value, on which max() would otherwise raise an error.
  const std::string cmd =
      "python3 -c \"import sys, xml.etree.ElementTree as ET\n"
      "try:\n"
      "  root = ET.parse(sys.argv[1]).getroot()\n"
      "except Exception as e:\n"
      "  print('!', e); sys.exit(0)\n"
      "for e in root.iter():\n"
      "  for k in e.attrib:\n"
      "    v = e.attrib[k]\n"
      "    print(e.tag, k, v.encode('latin-1').hex() if max(map(ord, v), default=0) < 256 "
      "else 'beyond')\n\" '" +
      path + "'";
  FILE *p = popen(cmd.c_str(), "r");
  // popen starts a shell, so a machine without python3 does not end up here: the shell runs, its
  // output stays empty and the caller's find() fails.
  if (p == nullptr) return "<no python>";
  std::string out;
  // A line longer than the buffer arrives in several pieces. They are appended in order without a
  // separator, so nothing is lost.
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

// The closing newline makes a find() for this line match up to the end of the value. Without it
// "m1" would also be found in the line of "m12".
std::string line(const std::string &element, const std::string &attr, const std::string &value) {
  return element + " " + attr + " " + hex(value) + "\n";
}

// ---- characters ---------------------------------------------------------------

TEST_F(StoreTest, WrittenFileIsLatin1ThatAnIndependentReaderReadsAlike) {
  std::string every;  // every ISO-8859-1 character a name can hold beyond ASCII
  // The counter is an int because an unsigned char could not pass 0xFF and the loop would not end.
  for (int c = 0x80; c <= 0xFF; ++c) every += static_cast<char>(c);
  // Besides the markup characters this holds a tab. An XML reader turns a literal tab in an
  // attribute into a blank, so the tab survives only when it is written as a character reference.
  const std::string markup = "a&b<c>\"d'e\t";
  pop3lib_konto *k = konto("m\xfcller.example", "J\xf6rg");
  load();
  ASSERT_EQ(uids_add(k, every.c_str(), UIDS_MARK_INVISIBLE), 1);
  ASSERT_EQ(uids_add(k, markup.c_str(), UIDS_MARK_READ), 1);
  // The save is forced because load() has just written the fresh file, and an unforced save so
  // soon after it would be left pending.
  uids_save(1);
  const std::string file = stored();
  // rfind with position 0 looks at the start of the string alone, so this asks whether the file
  // begins with the declaration.
  EXPECT_EQ(file.rfind(kDecl, 0), 0u);
  EXPECT_NE(file.find("user=\"J\xf6rg\""), std::string::npos) << "raw ISO-8859-1 bytes";
  EXPECT_EQ(file.find("J\xc3\xb6rg"), std::string::npos) << "no UTF-8 in the file";

  const std::string view = python_view(path_);
  for (const std::string &expected :
       {line("account", "server", "m\xfcller.example"), line("account", "user", "J\xf6rg"),
        line("uid", "name", every), line("uid", "name", markup)})
    EXPECT_NE(view.find(expected), std::string::npos) << expected << "in\n" << view;

  uids_exit();  // and the library reads back what it wrote
  // The query itself loads the store again after uids_exit. The mark check below does the same
  // round trip for the markup name, through a mail whose mark is filled in from the store.
  EXPECT_EQ(uids_is_invisible(k, every.c_str()), 1);
  pop3lib_email *m = mail(k, markup.c_str());
  EXPECT_EQ(uids_update_email_states(k), 1);
  EXPECT_EQ(m->mark, UIDS_MARK_READ);
  EXPECT_FALSE(exists(path_ + ".bad"));
}

struct CharsetCase {
  const char *name;
  std::string file;
};

// Googletest finds this by the type's namespace and prints the case name in its messages. Without
// it a failing case would show up as a dump of the struct's bytes.
void PrintTo(const CharsetCase &c, std::ostream *os) { *os << c.name; }

// Two places hold "%": the user and the uid name. The string must stay above kCharsetCases, since
// objects of one source file are initialised in the order they are defined and the cases are built
// from it.
const std::string kBody =
    "<email version=\"1\"><account server=\"pop.example.org\" user=\"j%rg\"><uids number=\"1\" "
    "next_ts=\"2\"><uid name=\"m%\" state=\"I\" ts=\"1\" /></uids></account></email>";

// kBody with every "%" spelt as o-umlaut.
std::string with_umlaut(const std::string &decl, const std::string &umlaut) {
  std::string out = decl + kBody;
  // The search starts from the beginning after each replacement, so the spelling passed in must
  // not contain "%" itself, or the loop would not end.
  for (size_t at; (at = out.find('%')) != std::string::npos;) out.replace(at, 1, umlaut);
  return out;
}

// O-umlaut is 0xF6 (246) in ISO-8859-1 and C3 B6 in UTF-8. A single 0xF6 before "r" or a quote is
// not valid UTF-8, which is how the bytes can contradict a declaration. Each spelling has to end
// up as the same user and the same uid.
const CharsetCase kCharsetCases[] = {
    {"field_file_latin1", with_umlaut(kDecl, "\xf6")},
    {"declared_lower_case", with_umlaut("<?xml version='1.0' encoding='iso-8859-1'?>", "\xf6")},
    {"declared_utf8", with_umlaut("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "\xc3\xb6")},
    // Written by hand or another tool: the bytes, not the declaration, tell.
    {"declared_utf8_holding_latin1",
     with_umlaut("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "\xf6")},
    {"declared_utf8_lower_case_holding_latin1",
     with_umlaut("<?xml version='1.0' encoding='utf-8'?>", "\xf6")},
    {"earlier_build_utf8_under_latin1", with_umlaut(kDecl, "\xc3\xb6")},
    {"no_declaration_latin1", with_umlaut("", "\xf6")},
    {"no_declaration_utf8", with_umlaut("", "\xc3\xb6")},
    {"character_reference", with_umlaut(kDecl, "&#246;")},
};

class CharsetTest : public StoreTest, public ::testing::WithParamInterface<CharsetCase> {};

// Whatever spelling and declaration a file comes with, it has to load without being set aside, and
// the next forced save has to turn it into the one form the library writes.
TEST_P(CharsetTest, FileLoadsAndIsWrittenBackAsLatin1) {
  write_store(GetParam().file);
  pop3lib_konto *k = konto("pop.example.org", "j\xf6rg");
  // A result of 1 needs both conversions to be right: the user decides which account is found, and
  // the name which entry in it.
  EXPECT_EQ(uids_is_invisible(k, "m\xf6"), 1);
  EXPECT_FALSE(exists(path_ + ".bad"));
  EXPECT_EQ(uids_last_load_error(), 0);
  // Nothing has changed since the load, yet the forced save has to rewrite the file, otherwise the
  // checks on the declaration below could not hold for input that came without it.
  uids_save(1);
  const std::string file = stored();
  EXPECT_EQ(file.rfind(kDecl, 0), 0u) << file;
  EXPECT_NE(file.find("user=\"j\xf6rg\""), std::string::npos) << file;
  EXPECT_NE(python_view(path_).find(line("uid", "name", "m\xf6")), std::string::npos);
}

// The case name becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, CharsetTest, ::testing::ValuesIn(kCharsetCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The snowman is U+2603, decimal 9731, which has no ISO-8859-1 byte. It goes out as a reference,
// and a second load and save must give the same dump. Escaping the ampersand of the reference
// again would change the name on that second trip.
TEST_F(StoreTest, CharacterBeyondLatin1IsWrittenAsAReference) {
  write_store("<?xml version=\"1.0\" encoding=\"UTF-8\"?><email version=\"1\"><account "
              "server=\"s\" user=\"u\"><newest_uid name=\"snow\xe2\x98\x83\" date=\"0\" />"
              "</account></email>");
  load();
  uids_save(1);
  EXPECT_NE(stored().find("name=\"snow&#9731;\""), std::string::npos) << stored();
  EXPECT_NE(python_view(path_).find("newest_uid name beyond"), std::string::npos);
  const std::string before = dump();
  uids_exit();
  load();
  uids_save(1);
  EXPECT_EQ(dump(), before);
  EXPECT_NE(before.find("name=snow\xe2\x98\x83"), std::string::npos) << before;
}

// ISO-8859-1 names that happen to form UTF-8 would be taken for a file of an
// earlier build; the writer keeps them apart.
TEST_F(StoreTest, Latin1ThatLooksLikeUtf8ReadsBackUnchanged) {
  // The same two bytes are also the UTF-8 form of a-umlaut, 0xE4. If the reader took them for
  // UTF-8, the entry would come back under that one character, which the last check rules out.
  const char *uid = "\xc3\xa4";  // two characters, A-tilde and the currency sign
  pop3lib_konto *k = konto();
  load();
  ASSERT_EQ(uids_add(k, uid, UIDS_MARK_INVISIBLE), 1);
  uids_save(1);
  EXPECT_NE(python_view(path_).find(line("uid", "name", uid)), std::string::npos);
  uids_exit();
  EXPECT_EQ(uids_is_invisible(k, uid), 1);
  EXPECT_EQ(uids_is_invisible(k, "\xe4"), 0);
}

// ---- Mini-XML's messages ------------------------------------------------------

std::vector<std::string> g_debug_lines;
// Messages are collected in globals because the callbacks are plain function pointers, and a
// lambda converts to one only if it captures nothing.
int g_host_messages = 0;

struct MessagesCase {
  const char *name;
  // A null pointer stands for Mini-XML's own handler, which prints to stderr.
  mxml_error_cb_t host;
};

void PrintTo(const MessagesCase &c, std::ostream *os) { *os << c.name; }

const MessagesCase kMessagesCases[] = {
    {"host_callback", [](const char *) { ++g_host_messages; }},
    {"mini_xml_default", nullptr},
};

class MessagesTest : public StoreTest, public ::testing::WithParamInterface<MessagesCase> {
 protected:
  // The debug handle is created when there is none yet, and its former state is kept so that
  // TearDown can restore it. The two globals outlive a test and are therefore reset for each case.
  void SetUp() override {
    StoreTest::SetUp();
    if (dh_pop3lib < 0) dh_pop3lib = debug_gethandle("pop3lib");
    was_enabled_ = debug_enabled(dh_pop3lib) != 0;
    debug_enable(dh_pop3lib, 1);
    debug_set_sink([](int, const char *text, void *) { g_debug_lines.emplace_back(text); }, nullptr);
    g_debug_lines.clear();
    g_host_messages = 0;
  }
  // The callback and the sink are process-wide, so they are taken back here, before the base
  // fixture is torn down, and do not carry over into the next test.
  void TearDown() override {
    mxmlSetErrorCallback(nullptr);
    debug_set_sink(nullptr, nullptr);
    debug_enable(dh_pop3lib, was_enabled_ ? 1 : 0);
    StoreTest::TearDown();
  }
  bool was_enabled_ = false;
};

TEST_P(MessagesTest, GoToTheDebugHandleAndTheHostsCallbackComesBack) {
  mxmlSetErrorCallback(GetParam().host);
  // The document breaks off inside a tag, which makes Mini-XML report an error during the load.
  write_store("<email version=\"1\"><account");
  ::testing::internal::CaptureStderr();
  load();
  const std::string during = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(during, "");
  // While the library parses, its own handler has to be in place, so the host's callback must not
  // be called for an error in the store file.
  EXPECT_EQ(g_host_messages, 0);
  bool told = false;
  for (const std::string &l : g_debug_lines) told |= l.find("store file") != std::string::npos;
  EXPECT_TRUE(told) << "no debug line";
  // The copy proves that the parse really failed. Without a failure, the silence on stderr and in
  // the host's callback would prove nothing.
  ASSERT_TRUE(exists(path_ + ".bad"));

  ::testing::internal::CaptureStderr();
  // The text is not a document, so the parse reports an error and returns null, which mxmlDelete
  // accepts. The message shows which handler is in force after the load.
  mxmlDelete(mxmlLoadString(nullptr, "not XML", MXML_NO_CALLBACK));  // the host's own parse
  const std::string after = ::testing::internal::GetCapturedStderr();
  if (GetParam().host != nullptr) {
    EXPECT_EQ(g_host_messages, 1);
    EXPECT_EQ(after, "");
  } else {
    EXPECT_NE(after.find("mxml"), std::string::npos) << after;
  }
}

INSTANTIATE_TEST_SUITE_P(Callbacks, MessagesTest, ::testing::ValuesIn(kMessagesCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- what stands beside the store --------------------------------------------

struct TempNameCase {
  const char *name;
  // Puts something at the temporary name; elsewhere is a file whose content and mode must survive
  // the write.
  void (*leave)(const std::string &temp, const std::string &elsewhere);
};

void PrintTo(const TempNameCase &c, std::ostream *os) { *os << c.name; }

// Opening a symlink or hard link for writing would truncate the file behind it, and opening the
// dangling link with creation allowed would make a new file at its target. A directory cannot be
// opened for writing at all.
const TempNameCase kTempNameCases[] = {
    {"directory", [](const std::string &t, const std::string &) { std::filesystem::create_directory(t); }},
    {"symlink", [](const std::string &t, const std::string &e) { std::filesystem::create_symlink(e, t); }},
    {"hard_link", [](const std::string &t, const std::string &e) { std::filesystem::create_hard_link(e, t); }},
    {"dangling_symlink",
     [](const std::string &t, const std::string &e) { std::filesystem::create_symlink(e + ".none", t); }},
};

class TempNameTest : public StoreTest, public ::testing::WithParamInterface<TempNameCase> {};

TEST_P(TempNameTest, IsNeverWrittenThroughNorInTheWay) {
  const std::string elsewhere = dir_ + "/elsewhere";
  write_file(elsewhere, "precious");
  // The mode is set explicitly so that it does not depend on the umask and differs from the 0600
  // of a written store. A mode change made through the link would show below.
  chmod(elsewhere.c_str(), 0644);
  pop3lib_konto *k = konto();
  load();
  // This comes after the load, so that it is the forced save which meets the leftover.
  GetParam().leave(path_ + ".tmp", elsewhere);
  ASSERT_EQ(uids_add(k, "m1", UIDS_MARK_READ), 1);
  uids_save(1);
  EXPECT_EQ(uids_last_write_error(), 0);
  EXPECT_NE(dump().find("uid(name=m1"), std::string::npos);
  EXPECT_EQ(read_file(elsewhere), "precious");
  struct stat st {};
  ASSERT_EQ(stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(exists(elsewhere + ".none"));
}

INSTANTIATE_TEST_SUITE_P(Leftovers, TempNameTest, ::testing::ValuesIn(kTempNameCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The name that goes has six letters and digits after ".tmp.", the shape mkstemp makes. The longer
// name with a hyphen does not fit it and stays, as does a directory whose name does fit.
TEST_F(StoreTest, TemporaryFilesOfACrashGoAtTheNextLoad) {
  write_store(one_account(""));
  write_file(path_ + ".tmp.Ab12Cd", "torn");
  write_file(path_ + ".tmp.other-name", "not ours");
  std::filesystem::create_directory(path_ + ".tmp.Xy34Zw");
  load();
  EXPECT_FALSE(exists(path_ + ".tmp.Ab12Cd"));
  EXPECT_TRUE(exists(path_ + ".tmp.other-name"));
  EXPECT_TRUE(exists(path_ + ".tmp.Xy34Zw")) << "only regular files go";
}

// The list holds the entry "u1", marked as read, which later tests look for to see that the store
// was loaded.
const std::string kOneList = "<uids number=\"1\" next_ts=\"2\">" + entries(1) + "</uids>";

// A store that is there but cannot be read now is left alone: nothing is
// written over it, and a later operation reads it.
struct ReadRefusalCase {
  const char *name;
  void (*spoil)(const std::string &path);
  // Has to leave a readable store with kOneList at the path, because the test ends by reading "u1"
  // from it.
  void (*mend)(const std::string &path);
  int error;  // what uids_last_load_error tells the host
};

void PrintTo(const ReadRefusalCase &c, std::ostream *os) { *os << c.name; }

const ReadRefusalCase kReadRefusalCases[] = {
    {"directory_at_path",
     [](const std::string &p) {
       std::filesystem::remove(p);
       std::filesystem::create_directories(p + "/inside");
     },
     [](const std::string &p) {
       std::filesystem::remove_all(p);
       // The temporary stream is destroyed at the end of the statement, so the content is in the
       // file before the library reads it.
       std::ofstream(p) << one_account(kOneList);
     },
     EISDIR},
    {"symlink_loop",
     [](const std::string &p) {
       // The store is moved out of the way, then the path and ".loop" point at each other, so that
       // opening either fails with ELOOP. mend removes the link itself, not what it points to, and
       // moves the store back.
       std::filesystem::rename(p, p + ".real");
       std::filesystem::create_symlink(p + ".loop", p);
       std::filesystem::create_symlink(p, p + ".loop");
     },
     [](const std::string &p) {
       std::filesystem::remove(p);
       std::filesystem::rename(p + ".real", p);
     },
     ELOOP},
};

class ReadRefusalTest : public StoreTest, public ::testing::WithParamInterface<ReadRefusalCase> {};

TEST_P(ReadRefusalTest, StoreStaysUnloadedAndTheNextOperationTriesAgain) {
  write_store(one_account(kOneList));
  pop3lib_konto *k = konto();
  GetParam().spoil(path_);
  EXPECT_EQ(uids_update_email_states(k), 0);
  EXPECT_EQ(uids_last_load_error(), GetParam().error);
  // Were a fresh document started after the failed read, this call would return 1 and the forced
  // save after it could replace the store.
  EXPECT_EQ(uids_add(k, "m9", UIDS_MARK_READ), 0) << "not loaded";
  uids_save(1);
  EXPECT_FALSE(exists(path_ + ".bad"));
  if (std::string(GetParam().name) == "directory_at_path")
    EXPECT_TRUE(std::filesystem::is_directory(path_ + "/inside"));
  else
    EXPECT_TRUE(std::filesystem::is_symlink(path_));
  GetParam().mend(path_);
  // The path is readable again, and this operation loads the store by itself, without a call to
  // load() or uids_exit in between.
  pop3lib_email *m = mail(k, "u1");
  EXPECT_EQ(uids_update_email_states(k), 1) << "read at the next operation";
  EXPECT_EQ(uids_last_load_error(), 0);
  EXPECT_EQ(m->mark, UIDS_MARK_READ);
}

INSTANTIATE_TEST_SUITE_P(Reads, ReadRefusalTest, ::testing::ValuesIn(kReadRefusalCases),
                         [](const auto &info) { return std::string(info.param.name); });

// With no descriptor free, open fails with EMFILE although the file exists. Taking that for a
// missing file would start a fresh store and lose the old entries.
TEST_F(StoreTest, StoreWithoutDescriptorsIsNotTakenForMissing) {
  write_store(one_account(kOneList));
  const std::string old = stored();
  pop3lib_konto *k = konto();
  {
    NoFreeDescriptor limit;
    EXPECT_EQ(uids_update_email_states(k), 0);
    EXPECT_EQ(uids_last_load_error(), EMFILE);
  }
  // Descriptors are available again here, but uids_add does not load the store.
  // uids_update_email_states below does, and then finds "u1".
  EXPECT_EQ(uids_add(k, "m9", UIDS_MARK_READ), 0) << "not loaded";
  EXPECT_EQ(stored(), old);
  pop3lib_email *m = mail(k, "u1");
  EXPECT_EQ(uids_update_email_states(k), 1);
  EXPECT_EQ(m->mark, UIDS_MARK_READ);
}

struct LinkCase {
  const char *name;
  const char *target_content;  // NULL: the link dangles
  bool bad_copy;
};

void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

const LinkCase kLinkCases[] = {
    {"to_a_store", "store", false},
    {"dangling", nullptr, false},
    {"to_an_unreadable_file", "garbage <<<", true},
};

class LinkTest : public StoreTest, public ::testing::WithParamInterface<LinkCase> {};

// The write replaces the target by way of the link's directory entry being left alone. When the
// link dangles, the target is created; when the target is garbage, its copy lands beside the
// target and not beside the link.
TEST_P(LinkTest, FileTheLinkPointsToIsWrittenAndTheLinkStays) {
  const LinkCase &c = GetParam();
  const std::string real = dir_ + "/flash/real.xml";
  std::filesystem::create_directory(dir_ + "/flash");
  if (c.target_content != nullptr)
    write_file(real, std::string(c.target_content) == "store" ? one_account(kOneList)
                                                             : c.target_content);
  std::filesystem::create_symlink("flash/real.xml", path_);  // relative to the link
  pop3lib_konto *k = konto();
  load();
  ASSERT_EQ(uids_add(k, "m1", UIDS_MARK_INVISIBLE), 1);
  uids_save(1);
  EXPECT_EQ(uids_last_write_error(), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_NE(dump().find("uid(name=m1"), std::string::npos);
  EXPECT_EQ(exists(real + ".bad"), c.bad_copy);
  EXPECT_EQ(read_file(real), stored());
}

INSTANTIATE_TEST_SUITE_P(Links, LinkTest, ::testing::ValuesIn(kLinkCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- bounds ---------------------------------------------------------------------

constexpr size_t kBound = 4 * 1024 * 1024;

// A store with one hidden entry "m1" and k levels of foreign elements below
// the entry (which lies five levels deep), padded with blanks to size bytes.
std::string bounded_store(int k, size_t size = 0) {
  // Opening and closing tags are balanced, so depth is the one thing k changes. The blanks go
  // after all the markup, so size changes nothing but the length.
  std::string nest;
  for (int i = 0; i < k; ++i) nest += "<x>";
  for (int i = 0; i < k; ++i) nest += "</x>";
  std::string out =
      one_account("<uids number=\"1\" next_ts=\"2\"><uid name=\"m1\" state=\"I\" ts=\"1\">" + nest +
                  "</uid></uids>");
  if (out.size() < size) out += std::string(size - out.size(), ' ');
  return out;
}

struct BoundCase {
  const char *name;
  std::string file;
  bool loads;
};

void PrintTo(const BoundCase &c, std::ostream *os) { *os << c.name; }

// With the entry at level five, k = 11 reaches level 16 and loads, while k = 12 reaches 17 and
// does not. The deep case adds 100000 times 7 bytes, about 700 kB, which is well under 4 MiB, so
// its depth alone makes it fail.
const BoundCase kBoundCases[] = {
    {"size_at_bound", bounded_store(0, kBound), true},
    {"size_over_bound", bounded_store(0, kBound + 1), false},
    {"sixteen_levels", bounded_store(11), true},
    {"seventeen_levels", bounded_store(12), false},
    {"deep_nesting", bounded_store(100000), false},
};

class BoundTest : public StoreTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(BoundTest, FileBeyondTheBoundsIsSetAsideWhole) {
  const BoundCase &c = GetParam();
  write_store(c.file);
  pop3lib_konto *k = konto();
  EXPECT_EQ(uids_is_invisible(k, "m1"), c.loads ? 1 : 0);
  EXPECT_EQ(exists(path_ + ".bad"), !c.loads);
  // A file set aside is reported by a value of its own, while a store that could not be read gives
  // an errno value.
  EXPECT_EQ(uids_last_load_error(), c.loads ? 0 : UIDS_LOAD_SET_ASIDE);
  if (!c.loads) {
    // The copy must have the full length, 4194305 bytes in the case one over the bound, and not be
    // cut at the limit.
    EXPECT_EQ(std::filesystem::file_size(path_ + ".bad"), c.file.size());
    EXPECT_EQ(dump(), "email(version=1,removal_timestamp=" + T(kT0) + ")") << "a fresh store";
  }
}

INSTANTIATE_TEST_SUITE_P(Files, BoundTest, ::testing::ValuesIn(kBoundCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace uidstest
