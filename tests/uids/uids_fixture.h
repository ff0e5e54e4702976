// Store tests: each test gets its own directory and store file, a clock it
// moves by hand, and account and mail records made directly on the slab.
#ifndef UIDS_FIXTURE_H
#define UIDS_FIXTURE_H

#include <gtest/gtest.h>
#include <mxml.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kivlib.h"
#include "mail_records.h"
#include "maillib.h"
#include "pop3lib_internal.h"

namespace uidstest {

constexpr time_t kT0 = 1700000000;       // a set clock (2023)
constexpr time_t kUnset = 1000000000;    // before 2006: the clock counts as not set
constexpr uint32_t kMailNow = static_cast<uint32_t>(kT0 - MAILHDR_EPOCH);
constexpr long kNoHeader = -1;

inline time_t g_now = kT0;
inline time_t fake_clock() { return g_now; }

inline std::string T(time_t t) { return std::to_string(static_cast<long long>(t)); }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/uids-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/maild.xml";
    uids_set_file(path_.c_str());
    g_now = kT0;
    uids_set_clock(fake_clock);
    live_ = slab_live_blocks();
    uids_init();
  }

  void TearDown() override {
    uids_exit();
    for (pop3lib_konto *k : kontos_) release(k);
    kontos_.clear();
    EXPECT_EQ(slab_live_blocks(), live_) << "slab blocks leaked";
    uids_set_clock(nullptr);
    uids_set_file(nullptr);
    std::filesystem::remove_all(dir_);
  }

  pop3lib_konto *konto(const char *server = "pop.example.org", const char *user = "anna") {
    auto *k = static_cast<pop3lib_konto *>(SLAB_CALLOC(1, sizeof(pop3lib_konto)));
    k->server = SLAB_STRDUP(server);
    k->user = SLAB_STRDUP(user);
    k->password = SLAB_STRDUP("");
    kontos_.push_back(k);
    return k;
  }

  // Appends a mail at the tail of the account's list; kNoHeader for none.
  pop3lib_email *mail(pop3lib_konto *k, const char *uid, long date = kNoHeader) {
    const auto header_date = date != kNoHeader
                                 ? std::optional<uint32_t>(static_cast<uint32_t>(date))
                                 : std::nullopt;
    pop3lib_email *m = records::add(&k->emails, uid, header_date);
    ++k->number;
    return m;
  }

  static void set_copy(char **field, const char *text) {
    SLAB_FREE(*field);
    *field = text != nullptr ? SLAB_STRDUP(text) : nullptr;
  }

  void write_store(const std::string &xml) { write_file(path_, xml); }

  static void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  static std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string stored() const { return read_file(path_); }
  bool exists(const std::string &path) const { return std::filesystem::exists(path); }

  // Any loading operation; this one touches nothing else.
  static void load() { uids_is_invisible(nullptr, ""); }

  // The store file as the store reads it, as a compact tree:
  // name(attr=value,...)[children ...] below the XML declaration, values in
  // UTF-8; "<unloadable>" when it does not parse.
  std::string dump() const {
    if (!std::filesystem::exists(path_)) return "<missing>";
    mxml_node_t *top = uids_parse_file(path_.c_str());
    if (top == nullptr) return "<unloadable>";
    std::string out;
    for (mxml_node_t *n = mxmlGetFirstChild(top); n != nullptr; n = mxmlGetNextSibling(n))
      dump_node(n, out);
    mxmlDelete(top);
    return out;
  }

  // Saves at once and dumps the file.
  std::string saved() {
    uids_save(1);
    return dump();
  }

  std::string dir_;
  std::string path_;

 private:
  static void dump_node(mxml_node_t *n, std::string &out) {
    if (mxmlGetType(n) != MXML_ELEMENT) return;
    if (!out.empty() && out.back() != '[') out += ' ';
    out += mxmlGetElement(n);
    out += '(';
    for (int i = 0; i < mxmlElementGetAttrCount(n); ++i) {
      const char *name = nullptr;
      const char *value = mxmlElementGetAttrByIndex(n, i, &name);
      out += (i > 0 ? "," : "") + std::string(name) + "=" + (value != nullptr ? value : "");
    }
    out += ')';
    if (mxmlGetFirstChild(n) == nullptr) return;
    out += '[';
    for (mxml_node_t *c = mxmlGetFirstChild(n); c != nullptr; c = mxmlGetNextSibling(c))
      dump_node(c, out);
    out += ']';
  }

  static void release(pop3lib_konto *k) {
    pop3lib_free_email_list(&k->emails);
    pop3lib_free_email_list(&k->delete_list);
    SLAB_FREE(k->server);
    SLAB_FREE(k->user);
    SLAB_FREE(k->password);
    SLAB_FREE(k->oldest_uid);
    SLAB_FREE(k->newest_uid);
    SLAB_FREE(k);
  }

  std::vector<pop3lib_konto *> kontos_;
  size_t live_ = 0;
};

// Lowers the descriptor limit so that the next open fails, for as long as it
// lives. Root cannot open past it either.
class NoFreeDescriptor {
 public:
  NoFreeDescriptor() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int next = dup(0);
    close(next);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(next);
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~NoFreeDescriptor() { setrlimit(RLIMIT_NOFILE, &saved_); }
  NoFreeDescriptor(const NoFreeDescriptor &) = delete;
  NoFreeDescriptor &operator=(const NoFreeDescriptor &) = delete;

 private:
  rlimit saved_{};
};

inline const std::string kDecl = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>";

// A store with one account of pop.example.org/anna holding body (elements).
inline std::string one_account(const std::string &body, const std::string &account_attrs = "") {
  return kDecl + "<email version=\"1\" removal_timestamp=\"" + T(kT0) +
         "\"><account server=\"pop.example.org\" user=\"anna\"" + account_attrs + ">" + body +
         "</account></email>";
}

// n entries u1..un with ts first, first+1, ... and state R.
inline std::string entries(int n, unsigned first = 1) {
  std::string out;
  for (int i = 1; i <= n; ++i)
    out += "<uid name=\"u" + std::to_string(i) + "\" state=\"R\" ts=\"" +
           std::to_string(first + static_cast<unsigned>(i) - 1) + "\" />";
  return out;
}

}  // namespace uidstest

#endif  // UIDS_FIXTURE_H
