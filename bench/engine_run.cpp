/*
 * Replays a fixed POP3 server script into the scripted socket layer, with the replies built once
 * in the constructor so that a run only delivers them. once() feeds them to the library polling a
 * new account, while layer_only() feeds the same lines to drain, a reader that parses nothing.
 * Both reset the layer first and judge success by counters at file scope, which the callbacks
 * raise. The constructor also initialises the library with a uid file in a temporary directory,
 * and the destructor undoes both.
 */
#include "engine_run.h"

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "kivlib.h"
#include "pop3lib.h"
#include "scripted_csock.h"

namespace bench {
namespace {

// The fetched mails are the highest numbers: 20 - 16 + 1 = 5, so 5 to 20.
constexpr int kListed = 20;
constexpr int kFetched = 16;

std::string date_text(time_t when) {
  char text[64];
  struct tm tm;
  gmtime_r(&when, &tm);
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return text;
}

// The same shape as bench/make_mail.py writes for the real servers.
std::vector<std::string> header(int i, time_t now, int extra_lines) {
  static const char *const kSubjects[] = {"=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=",
                                          "=?ISO-8859-1?Q?Rechnung_f=FCr_November?=",
                                          "Re: Besprechung am Donnerstag",
                                          "=?UTF-8?B?w5xiZXJ3ZWlzdW5nIGVpbmdlZ2FuZ2Vu?="};
  static const char *const kSenders[] = {
      "=?UTF-8?Q?J=C3=B6rg_M=C3=BCller?= <joerg.mueller@example.org>",
      "\"Buchhaltung\" <rechnung@example.net>", "Anna Schmidt <anna@example.com>"};
  const std::string n = std::to_string(i);
  // Mail i is dated 40 - i hours back, so higher numbers are newer and all lie in the past: mail 5
  // is 35 hours old, mail 20 is 20.
  const std::string date = date_text(now - (40 - i) * 3600);
  std::vector<std::string> h = {
      "Return-Path: <bounce-" + n + "@lists.example.net>",
      "Delivered-To: bench@example.org",
      "Received: from mx2.example.net (mx2.example.net [192.0.2.25])",
      "\tby mail.example.org (Postfix) with ESMTPS id 4F00" + n + "AB",
      "\tfor <bench@example.org>; " + date,
      "Received: from outbound.example.net (localhost [127.0.0.1])",
      "\tby mx2.example.net with ESMTP id " + std::to_string(i * 7919) + "; " + date,
      "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.net;",
      "\ts=sel1; t=1700000000; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;",
      "\th=From:To:Subject:Date:Message-ID:MIME-Version:Content-Type;",
      "\tb=dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZSBidXQgaXQgaXMgYXMgbG9uZyBhcyBvbmU",
      "\t gc28gdGhlIGhlYWRlciBoYXMgdGhlIHNpemUgb2YgYSByZWFsIG1haWwncyBoZWFkZXI=",
      std::string("From: ") + kSenders[i % 3],
      "To: Bench User <bench@example.org>",
      std::string("Subject: ") + kSubjects[i % 4] + " " + n,
      "Date: " + date,
      "Message-ID: <" + std::to_string(now) + "." + n + "@outbound.example.net>",
      "MIME-Version: 1.0",
      "Content-Type: text/plain; charset=UTF-8",
      "Content-Transfer-Encoding: quoted-printable",
      "X-Mailer: bench-generator 1.0"};
  for (int e = 0; e < extra_lines; ++e)
    h.push_back("X-Filler-" + std::to_string(e) +
                ": a header line of ordinary length that the parser reads and drops");
  // The empty line ends the header and counts as one of its lines.
  h.push_back("");
  return h;
}

pop3lib_konto *g_konto = nullptr;
// The callbacks are registered with a null context, so they report through these globals; each run
// sets its counter to zero before it starts.
int g_callbacks = 0;

void on_done(pop3lib_konto *, void *) { ++g_callbacks; }

int g_layer_closes = 0;

void drain(csock *connection, void *) {
  char *line = nullptr;
  while (csock_getline(connection, &line) > 0) {
    // Each status line except the last draws one write, to imitate the library's answers: 6 before
    // the headers and 16 for the mails make 22. List entries, header lines and dots are only
    // taken.
    if (std::strncmp(line, "+OK", 3) != 0) continue;
    // This must equal the last line that layer_only() delivers, or the connection is not closed
    // and the run counts as failed.
    if (std::strcmp(line, "+OK bye") == 0) {
      csock_close(connection, 0);
      return;
    }
    csock_printf(connection, "TOP %d 0\r\n", 20);
  }
}

void layer_closed(csock *, void *) { ++g_layer_closes; }

int layer_connected(csock *connection, void *) {
  csock_connection(connection, drain, layer_closed, nullptr);
  csock_printf(connection, "USER %s\r\n", "bench");
  return 0;
}

int layer_failed(int, void *) { return 0; }

}  // namespace

EngineRun::EngineRun(int extra_lines) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/pop3bench-engine-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  dir_ = tmpl;
  uids_set_file((dir_ + "/uids.xml").c_str());
  scripted::reset();
  pop3lib_init("127.0.0.1");

  // These are the greeting, then the replies to USER, PASS and STAT, then the first line of the
  // LIST answer. The UIDL answer follows below.
  before_tops_ = {"+OK ready", "+OK", "+OK", "+OK 20 146858", "+OK"};
  for (int i = 1; i <= kListed; ++i) before_tops_.push_back(std::to_string(i) + " 7300");
  before_tops_.insert(before_tops_.end(), {".", "+OK"});
  // The mail number inside each id keeps the ids distinct: mail 7 gets 000075f000001.
  for (int i = 1; i <= kListed; ++i)
    before_tops_.push_back(std::to_string(i) + " 0000" + std::to_string(i) + "5f000001");
  before_tops_.push_back(".");
  const time_t now = time(nullptr);
  for (int i = kListed - kFetched + 1; i <= kListed; ++i) {
    std::vector<std::string> top = {"+OK"};
    const std::vector<std::string> h = header(i, now, extra_lines);
    // Without filler a header has 21 lines plus the empty one, so 16 mails give 352; with 64
    // filler lines each it is 86 * 16 = 1376.
    header_lines_ += h.size();
    top.insert(top.end(), h.begin(), h.end());
    top.push_back(".");
    tops_.push_back(top);
  }
}

EngineRun::~EngineRun() {
  pop3lib_exit();
  uids_set_file(nullptr);
  scripted::reset();
  std::string cmd = "rm -rf '" + dir_ + "'";
  if (system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
}

bool EngineRun::once() {
  scripted::reset();
  g_konto = pop3lib_add_konto("pop.example.org", 995, "bench", "secret");
  g_callbacks = 0;
  if (g_konto == nullptr || pop3lib_poll_konto(g_konto, 0, 30, nullptr, on_done) != 0)
    return false;
  // From here the replies are delivered in script order without looking at what was sent, so the
  // script must match the order in which the library asks.
  scripted::complete_connector();
  for (const std::string &line : before_tops_) scripted::deliver_line(line);
  for (const auto &top : tops_)
    for (const std::string &line : top) scripted::deliver_line(line);
  scripted::deliver_line("+OK bye");
  // The write count catches a conversation that took another course: 5 commands before the
  // headers, 16 TOPs and the QUIT make 22.
  const bool ok = g_callbacks == 1 && g_konto->error_code == 0 &&
                  g_konto->number == static_cast<uint32_t>(kFetched) &&
                  scripted::written().size() == 5 + kFetched + 1;
  pop3lib_free_konto(g_konto);
  g_konto = nullptr;
  return ok;
}

}  // namespace bench

namespace bench {

bool EngineRun::layer_only() {
  scripted::reset();
  g_layer_closes = 0;
  if (connector_start("pop.example.org", 995, layer_connected, layer_failed, nullptr) != 0)
    return false;
  scripted::complete_connector();
  for (const std::string &line : before_tops_) scripted::deliver_line(line);
  for (const auto &top : tops_)
    for (const std::string &line : top) scripted::deliver_line(line);
  scripted::deliver_line("+OK bye");
  // Only the close is checked here, since drain's writes differ from the library's.
  return g_layer_closes == 1;
}

}  // namespace bench
