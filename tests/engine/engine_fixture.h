// Runs poll conversations against the scripted socket layer. A script is a
// list of steps, curl's tests/data style:
//   "S:text"   the server sends the line text
//   "C:text"   the library's next written line is text CR LF
//   "CONNECT"  the pending connector succeeds;  "FAIL:n" it fails with n
//   "FAILTCP:n" it fails with n after its TCP connection stood
//   "TLSUP"    the pending STLS upgrade succeeds; "TLSFAIL:n" it fails with n
//   "CLOSE"    the server closes;  "ITIMEOUT" the input time-out fires
//   "TIMER"    the newest pending timer fires
//   "PIECE:c"  a 1024-byte piece of an over-long line, all bytes c
//   "RAW:text" bytes (\n and \r given as such) cut as the real layer cuts
//   "DATE:n"   the mail in work gets header date n (after its header ended)
//   "RELEASE"  the daemon releases the account
#ifndef ENGINE_FIXTURE_H
#define ENGINE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kivlib.h"
#include "kivlib_testing.h"
#include "mail_records.h"
#include "maillib.h"
#include "pop3lib.h"
#include "pop3lib_internal.h"
#include "scripted_csock.h"

using Script = std::vector<std::string>;

inline Script operator+(Script a, const Script &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Account fields after a run; unset fields are not checked.
struct Fields {
  std::optional<int> error_code = std::nullopt;
  const char *error_text = nullptr;  // exact bytes
  std::optional<unsigned> poll_state = std::nullopt;
  std::optional<unsigned> number = std::nullopt;
  std::optional<unsigned> number_new = std::nullopt;
  std::optional<unsigned> number_new_last = std::nullopt;
  std::optional<int> number_read = std::nullopt;
  std::optional<int> change_code = std::nullopt;
  std::optional<int> ssl_state = std::nullopt;
  std::optional<unsigned> connect_port = std::nullopt;
  std::optional<unsigned> dns_failures = std::nullopt;
  std::optional<int> callbacks = std::nullopt;
};

// The greeting and login every conversation starts with.
inline Script login() {
  return {"CONNECT", "S:+OK ready", "C:USER user", "S:+OK", "C:PASS secret", "S:+OK", "C:STAT"};
}

// LIST and UIDL of mails 1..n (uid "u<i>"), after a "+OK n 1000" STAT.
inline Script listing(int n) {
  Script s = {"S:+OK " + std::to_string(n) + " 1000", "C:LIST", "S:+OK"};
  for (int i = 1; i <= n; ++i) s.push_back("S:" + std::to_string(i) + " 100");
  s.insert(s.end(), {"S:.", "C:UIDL", "S:+OK"});
  for (int i = 1; i <= n; ++i) s.push_back("S:" + std::to_string(i) + " u" + std::to_string(i));
  s.push_back("S:.");
  return s;
}

// One header-only TOP exchange for mail i, dated date (0: not set).
inline Script top(int i, uint32_t date = 0) {
  Script s = {"C:TOP " + std::to_string(i) + " 0", "S:+OK", "S:Subject: mail " + std::to_string(i),
              "S:"};
  if (date != 0) s.push_back("DATE:" + std::to_string(date));
  s.push_back("S:.");
  return s;
}

inline Script quit_ok() { return {"C:QUIT", "S:+OK bye"}; }

class EngineTest : public ::testing::Test {
 protected:
  // A fixed clock on the store's side, so mail dates can be given relative
  // to now.
  static constexpr time_t kNow = 1136073600 + 600000000;
  static constexpr uint32_t kMailNow = 600000000;

  void SetUp() override {
    scripted::reset();
    char tmpl[] = "/tmp/pop3lib-engine-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    live_at_start_ = slab_live_blocks();
    uids_set_file((dir_ + "/maild.xml").c_str());
    uids_set_clock([]() -> time_t { return kNow; });
    pop3lib_init("127.0.0.1");
    Event_SetHandler(
        [](int event, const char *text, void *context) {
          static_cast<EngineTest *>(context)->events_.emplace_back(event, text ? text : "");
          return 0;
        },
        this);
  }

  void TearDown() override {
    EXPECT_EQ(pop3_sessions, nullptr) << "a run was left unfinished";
    drain();
    // Whatever the conversation, a password never shows in the trace.
    for (size_t i = 0; i < scripted::written().size(); ++i)
      for (const std::string &line : traced(i))
        if (line.rfind("PASS ", 0) == 0) {
          EXPECT_EQ(line, "PASS ***") << scripted::written()[i];
        }
    pop3lib_exit();
    Event_SetHandler(nullptr, nullptr);
    uids_set_clock(nullptr);
    uids_set_file(nullptr);
    scripted::reset();
    EXPECT_EQ(slab_live_blocks(), live_at_start_) << "allocations leaked";
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // Ends whatever runs a failed test left behind, so the next test starts clean.
  void drain() {
    for (int i = 0; i < 20 && pop3_sessions != nullptr; ++i) {
      if (scripted::connected())
        scripted::server_close();
      else if (scripted::connector_pending())
        scripted::fail_connector(1);
      else
        pop3lib_session_free(pop3_sessions);
    }
  }

  pop3lib_konto *add(uint16_t port = 995, const char *server = "pop.example.org") {
    konto_ = pop3lib_add_konto(server, port, "user", "secret");
    return konto_;
  }

  int poll(int with_body = 0, int timeout = 0) {
    return pop3lib_poll_konto(konto_, with_body, timeout, this, &EngineTest::done);
  }

  static void done(pop3lib_konto *konto, void *context) {
    auto *self = static_cast<EngineTest *>(context);
    ++self->callbacks_;
    self->callback_konto_ = konto;
    if (self->on_callback_) self->on_callback_(konto);
  }

  pop3lib_session *session() {
    for (pop3lib_session *s = pop3_sessions; s != nullptr; s = s->next)
      if (s->konto == konto_ && konto_ != nullptr) return s;
    return pop3_sessions;
  }

  void step(const std::string &s) {
    SCOPED_TRACE("step " + s);
    auto arg = [&](size_t n) { return s.substr(n); };
    if (s.rfind("S:", 0) == 0) {
      scripted::deliver_line(arg(2));
    } else if (s.rfind("C:", 0) == 0) {
      const auto &w = scripted::written();
      ASSERT_LT(seen_, w.size()) << "expected the client to send " << arg(2);
      EXPECT_EQ(w[seen_], arg(2) + "\r\n");
      ++seen_;
    } else if (s == "CONNECT") {
      ASSERT_TRUE(scripted::connector_pending());
      scripted::complete_connector();
    } else if (s.rfind("FAIL:", 0) == 0) {
      ASSERT_TRUE(scripted::connector_pending());
      EXPECT_EQ(scripted::fail_connector(std::stoi(arg(5))), 0);
    } else if (s.rfind("FAILTCP:", 0) == 0) {
      ASSERT_TRUE(scripted::connector_pending());
      EXPECT_EQ(scripted::fail_connector(std::stoi(arg(8)), true), 0);
    } else if (s == "TLSUP") {
      ASSERT_TRUE(scripted::upgrade_pending());
      scripted::end_upgrade(CSOCK_TLS_UP);
    } else if (s.rfind("TLSFAIL:", 0) == 0) {
      ASSERT_TRUE(scripted::upgrade_pending());
      scripted::end_upgrade(std::stoi(arg(8)));
    } else if (s == "CLOSE") {
      scripted::server_close();
    } else if (s == "ITIMEOUT") {
      scripted::fire_input_timeout();
    } else if (s == "TIMER") {
      ASSERT_TRUE(scripted::fire_timer());
    } else if (s.rfind("PIECE:", 0) == 0) {
      scripted::deliver_piece(std::string(1024, s[6]));
    } else if (s.rfind("RAW:", 0) == 0) {
      scripted::deliver_raw(arg(4));
    } else if (s.rfind("DATE:", 0) == 0) {
      pop3lib_session *ss = session();
      ASSERT_TRUE(ss != nullptr && ss->cursor != nullptr && ss->cursor->header != nullptr);
      *reinterpret_cast<uint32_t *>(ss->cursor->header) =
          static_cast<uint32_t>(std::stoul(arg(5)));
    } else if (s == "RELEASE") {
      pop3lib_free_konto(konto_);
      konto_ = nullptr;
    } else {
      FAIL() << "unknown step " << s;
    }
  }

  // The lines of write i as the socket layer's trace shows them: from
  // where the writer marked its secret to the end of that line, "***".
  static std::vector<std::string> traced(size_t i) {
    const std::string &text = scripted::written().at(i);
    const size_t secret_at = scripted::written_secret_at().at(i);
    std::vector<std::string> lines;
    for (size_t offset = 0; offset < text.size();) {
      size_t nl = text.find('\n', offset);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(offset, nl - offset);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (secret_at != scripted::kPlainWrite && secret_at >= offset && secret_at <= nl &&
          !line.empty())
        line = line.substr(0, std::min(secret_at - offset, line.size())) + "***";
      lines.push_back(line);
      offset = nl + 1;
    }
    return lines;
  }

  void run(const Script &script) {
    for (const std::string &s : script) {
      step(s);
      if (HasFatalFailure()) return;
    }
    const auto &w = scripted::written();
    for (size_t i = seen_; i < w.size(); ++i) ADD_FAILURE() << "unexpected client line " << w[i];
    seen_ = w.size();
  }

  void expect(const Fields &f) {
    if (f.callbacks) {
      EXPECT_EQ(callbacks_, *f.callbacks);
    }
    if (konto_ == nullptr) return;
    if (f.error_code) {
      EXPECT_EQ(konto_->error_code, *f.error_code);
    }
    if (f.error_text) {
      EXPECT_STREQ(konto_->error_text, f.error_text);
    }
    if (f.poll_state) {
      EXPECT_EQ(konto_->poll_state, *f.poll_state);
    }
    if (f.number) {
      EXPECT_EQ(konto_->number, *f.number);
    }
    if (f.number_new) {
      EXPECT_EQ(konto_->number_new, *f.number_new);
    }
    if (f.number_new_last) {
      EXPECT_EQ(konto_->number_new_last, *f.number_new_last);
    }
    if (f.number_read) {
      EXPECT_EQ(konto_->number_read, *f.number_read);
    }
    if (f.change_code) {
      EXPECT_EQ(konto_->change_code, *f.change_code);
    }
    if (f.ssl_state) {
      EXPECT_EQ(konto_->ssl_state, *f.ssl_state);
    }
    if (f.connect_port) {
      EXPECT_EQ(konto_->connect_port, *f.connect_port);
    }
    if (f.dns_failures) {
      EXPECT_EQ(konto_->dns_failures, *f.dns_failures);
    }
  }

  unsigned count(const pop3lib_email *list) {
    unsigned n = 0;
    for (; list != nullptr; list = list->next) ++n;
    return n;
  }

  std::vector<std::string> uids(const pop3lib_email *list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next) out.push_back(list->uid ? list->uid : "(null)");
    return out;
  }

  // Puts a mail with this uid into the account's delete list, as the delete
  // request leaves it.
  void set_aside(const char *uid) {
    records::add(&konto_->delete_list, uid, std::nullopt, records::At::head)->action =
        POP3LIB_ACTION_KNOWN;
  }

  std::string store() {
    FILE *f = fopen((dir_ + "/maild.xml").c_str(), "r");
    if (f == nullptr) return "";
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
  }

  std::string dir_;
  size_t live_at_start_ = 0;
  pop3lib_konto *konto_ = nullptr;
  int callbacks_ = 0;
  pop3lib_konto *callback_konto_ = nullptr;
  std::function<void(pop3lib_konto *)> on_callback_;
  std::vector<std::pair<int, std::string>> events_;
  size_t seen_ = 0;
};

#endif
