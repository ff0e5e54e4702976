// The UID store: per account, the UIDs marked read or invisible, the newest
// and the oldest mail, and time stamps, in one XML document held in memory and
// rewritten whole on flash. The file and the text conversions are the edge's
// (pop3lib_uids_file.cpp); this is the account, entry and mark logic.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mxml.h>

#include "kivlib.h"
#include "maillib.h"
#include "pop3lib_mails.h"
#include "pop3lib_store.h"

namespace {

constexpr char kDefaultFile[] = "/var/flash/maild.xml";
constexpr time_t kClockValidAfter = 1136073599;  // 2005-12-31 23:59:59 UTC
constexpr time_t kMailEpoch = MAILHDR_EPOCH;
constexpr time_t kSaveSpacing = 1201;
constexpr time_t kCleanupSpacing = 86399;
constexpr time_t kAccountMaxAge = 2592000;  // 30 days
constexpr time_t kFutureSlack = 1209600;    // 14 days
constexpr time_t kFutureDateSlack = kPop3libFutureDateSlack;
constexpr time_t kNewestWindow = 302400;  // 3.5 days
constexpr int kMaxEntries = 24;
constexpr unsigned long kRenumberAt = 9976;

// Widths of the numeric attributes, in characters.
constexpr size_t kTimeChars = 12;
constexpr size_t kCounterChars = 9;
constexpr size_t kNumberChars = 3;

constexpr const char *uids_state_letters[3] = {"", "R", "I"};

// How an operation reads an entry's "state" back as a mark kind. The
// readings differ on purpose: a missing or empty state is read by marks for
// mail records, hidden by none and read by a change of kind, and only a read
// mark counts for number_read on removal.
enum state_reader { READ_FOR_MAIL_MARK, READ_FOR_HIDING, READ_FOR_CHANGE, READ_FOR_REMOVAL };

struct state_reading {
  int missing;        // the kind of an entry without "state"
  int letter_of;      // the kind whose letter the state is compared with
  bool first_letter;  // only the state's first character is compared
  int matched;        // the kind when the letter matches
  int otherwise;      // the kind of any other state, the empty one included
};

// Indexed by state_reader.
constexpr state_reading kStateReadings[] = {
    // uids_update_email_states: missing or "R" is read, anything else invisible
    {UIDS_MARK_READ, UIDS_MARK_READ, false, UIDS_MARK_READ, UIDS_MARK_INVISIBLE},
    // uids_is_invisible: only "I" is invisible
    {UIDS_MARK_NONE, UIDS_MARK_INVISIBLE, false, UIDS_MARK_INVISIBLE, UIDS_MARK_NONE},
    // uids_add: "I" is invisible, anything else read
    {UIDS_MARK_READ, UIDS_MARK_INVISIBLE, false, UIDS_MARK_INVISIBLE, UIDS_MARK_READ},
    // uids_remove: a state beginning with "R" was counted as read
    {UIDS_MARK_NONE, UIDS_MARK_READ, true, UIDS_MARK_READ, UIDS_MARK_NONE},
};
static_assert(sizeof kStateReadings / sizeof kStateReadings[0] == READ_FOR_REMOVAL + 1);

int state_kind(mxml_node_t *entry, state_reader reader) {
  const state_reading &r = kStateReadings[reader];
  const char *state = mxmlElementGetAttr(entry, "state");
  if (state == nullptr) return r.missing;
  const char *letter = uids_state_letters[r.letter_of];
  const bool match = r.first_letter ? state[0] == letter[0] : std::strcmp(state, letter) == 0;
  return match ? r.matched : r.otherwise;
}

mxml_node_t *uids_doc;
time_t uids_last_save;
int uids_dirty;
int uids_write_error;  // errno of the last write attempt, 0 when it succeeded
int uids_load_error;   // what the last load found: 0, UIDS_LOAD_SET_ASIDE or errno
int uids_host_writes;  // uids_set_host_writes: the library's own writes wait for the host
char *uids_file;  // own copy; NULL means the default
pop3lib_clock_fn uids_clock;

// Replaces an own copy held by a record; the old copy stays without memory.
void replace_copy(char **field, char *copy) {
  if (copy == nullptr) return;
  SLAB_FREE(*field);
  *field = copy;
}

// ---- numbers and the clock -------------------------------------------------

bool clock_set(time_t t) { return t > kClockValidAfter; }

// Current time on the mail-date scale, 0 while the clock is not set. Mail
// dates reach 2142: on this scale the arithmetic is in 64 bits, never in a
// time_t that may end in 2038.
int64_t mail_now() {
  time_t t = uids_now();
  return clock_set(t) ? int64_t{t} - kMailEpoch : 0;
}

// Writes a number cut to chars characters, as the file's widths demand.
void set_cut(mxml_node_t *node, const char *attr, char *text, size_t chars) {
  if (std::strlen(text) > chars) text[chars] = 0;
  mxmlElementSetAttr(node, attr, text);
}

void set_signed(mxml_node_t *node, const char *attr, long long value, size_t chars) {
  char text[24];
  std::snprintf(text, sizeof text, "%lld", value);
  set_cut(node, attr, text, chars);
}

void set_unsigned(mxml_node_t *node, const char *attr, unsigned long long value, size_t chars) {
  char text[24];
  std::snprintf(text, sizeof text, "%llu", value);
  set_cut(node, attr, text, chars);
}

// strtoul reading: false when no digit was read or the value is out of range.
bool read_unsigned(mxml_node_t *node, const char *attr, unsigned long *value) {
  const char *text = node != nullptr ? mxmlElementGetAttr(node, attr) : nullptr;
  if (text == nullptr) return false;
  char *end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || errno == ERANGE) return false;
  *value = v;
  return true;
}

// atoi reading; missing gives 0.
int read_int(mxml_node_t *node, const char *attr) {
  const char *text = mxmlElementGetAttr(node, attr);
  return text != nullptr ? std::atoi(text) : 0;
}

int uids_set_timestamp(mxml_node_t *node, const char *attr) {
  time_t t = uids_now();
  if (node == nullptr || !clock_set(t)) return 0;
  set_unsigned(node, attr, static_cast<unsigned long long>(t), kTimeChars);
  return 1;
}

unsigned long uids_get_unsigned(mxml_node_t *node, const char *attr) {
  unsigned long value = 0;
  return read_unsigned(node, attr, &value) ? value : 0;
}

// ---- the document -----------------------------------------------------------

const char *store_path() { return uids_file != nullptr ? uids_file : kDefaultFile; }

void uids_new_document() {
  uids_doc = mxmlNewElement(MXML_NO_PARENT, "?xml");
  if (uids_doc == nullptr) return;
  mxmlElementSetAttr(uids_doc, "version", "1.0");
  mxmlElementSetAttr(uids_doc, "encoding", "ISO-8859-1");
  mxmlElementSetAttr(uids_doc, "?", nullptr);
}

mxml_node_t *find_email() {
  if (uids_doc == nullptr) return nullptr;
  return mxmlFindElement(uids_doc, uids_doc, "email", nullptr, nullptr, MXML_DESCEND);
}

void uids_load() {
  int error = 0;
  switch (uids_read_file(store_path(), &uids_doc, &error)) {
    case UIDS_READ_OK:
    case UIDS_READ_MISSING:
      uids_load_error = 0;
      if (uids_doc == nullptr) uids_new_document();
      break;
    case UIDS_READ_UNREADABLE:
      uids_load_error = UIDS_LOAD_SET_ASIDE;
      uids_new_document();
      break;
    case UIDS_READ_REFUSED:
      uids_load_error = error != 0 ? error : EIO;
      return;  // nothing is written over a file that is there
  }
  if (uids_doc == nullptr || find_email() != nullptr) return;
  mxml_node_t *email = mxmlNewElement(uids_doc, "email");
  if (email == nullptr) return;
  mxmlElementSetAttr(email, "version", "1");
  uids_set_timestamp(email, "removal_timestamp");
  uids_save_own(1);
}

void ensure_loaded() {
  if (uids_doc == nullptr) uids_load();
}

// ---- tree walks -------------------------------------------------------------

mxml_node_t *first_child(mxml_node_t *parent, const char *name) {
  return mxmlFindElement(parent, parent, name, nullptr, nullptr, MXML_DESCEND_FIRST);
}

mxml_node_t *next_sibling(mxml_node_t *node, mxml_node_t *parent, const char *name) {
  return mxmlFindElement(node, parent, name, nullptr, nullptr, MXML_NO_DESCEND);
}

mxml_node_t *find_below(mxml_node_t *node, const char *name) {
  return node != nullptr ? mxmlFindElement(node, node, name, nullptr, nullptr, MXML_DESCEND)
                         : nullptr;
}

// First direct account child of email keyed by server and user.
mxml_node_t *match_account(mxml_node_t *email, const char *server, const char *user) {
  for (mxml_node_t *a = first_child(email, "account"); a != nullptr;
       a = next_sibling(a, email, "account")) {
    if (uids_same_text(server, mxmlElementGetAttr(a, "server")) &&
        uids_same_text(user, mxmlElementGetAttr(a, "user")))
      return a;
  }
  return nullptr;
}

// ---- accounts ---------------------------------------------------------------

// Files of an older form carry the port on the account; every lookup that
// finds the account drops it. True when it was there.
bool drop_old_port(mxml_node_t *account) {
  if (account == nullptr || mxmlElementGetAttr(account, "port") == nullptr) return false;
  mxmlElementDeleteAttr(account, "port");
  return true;
}

// A port dropped here is no reported change: it reaches the file with
// whatever write comes next.
mxml_node_t *uids_find_account(const pop3lib_konto *konto) {
  if (konto == nullptr || konto->user == nullptr || konto->server == nullptr) return nullptr;
  mxml_node_t *email = find_email();
  if (email == nullptr) return nullptr;
  mxml_node_t *account = match_account(email, konto->server, konto->user);
  drop_old_port(account);
  return account;
}

mxml_node_t *uids_get_account(const char *server, const char *user, int *changed) {
  mxml_node_t *email = find_email();
  if (email == nullptr || !uids_storable(server) || !uids_storable(user)) return nullptr;
  mxml_node_t *account = match_account(email, server, user);
  if (account != nullptr) {
    if (drop_old_port(account)) *changed = 1;
    return account;
  }
  uids_utf8_text server8(server), user8(user);
  if (server8.get() == nullptr || user8.get() == nullptr) return nullptr;
  *changed = 1;
  account = mxmlNewElement(email, "account");
  if (account == nullptr) return nullptr;
  mxmlElementSetAttr(account, "server", server8.get());
  mxmlElementSetAttr(account, "user", user8.get());
  return account;
}

bool konto_keyed(const pop3lib_konto *konto) {
  return konto != nullptr && konto->server != nullptr && konto->user != nullptr;
}

// Deletes the accounts whose last finished poll lies more than 30 days back
// and pulls time stamps from far in the future back to now.
void clean_accounts(mxml_node_t *email) {
  time_t t = uids_now();
  time_t now = clock_set(t) ? t : 0;
  mxml_node_t *next = nullptr;
  for (mxml_node_t *a = first_child(email, "account"); a != nullptr; a = next) {
    next = next_sibling(a, email, "account");
    time_t ts = static_cast<time_t>(uids_get_unsigned(a, "timestamp"));
    if (ts == 0) continue;
    if (now - ts > kAccountMaxAge)
      mxmlDelete(a);
    else if (now < ts - kFutureSlack)
      uids_set_timestamp(a, "timestamp");
  }
}

// ---- entries ----------------------------------------------------------------

mxml_node_t *uids_find_uid_list(const pop3lib_konto *konto) {
  return find_below(uids_find_account(konto), "uids");
}

mxml_node_t *uids_find_uid(mxml_node_t *uids, const char *uid, unsigned long *min_ts,
                           mxml_node_t **min_entry) {
  *min_ts = 0;
  *min_entry = nullptr;
  if (uids == nullptr || mxmlGetFirstChild(uids) == nullptr || uid == nullptr) return nullptr;
  int examined = 0;
  for (mxml_node_t *e = first_child(uids, "uid"); e != nullptr && examined < kMaxEntries;
       e = next_sibling(e, uids, "uid"), ++examined) {
    unsigned long ts = 0;
    if (read_unsigned(e, "ts", &ts) && (*min_ts == 0 || ts < *min_ts)) {
      *min_ts = ts;
      *min_entry = e;
    }
    if (uids_same_text(uid, mxmlElementGetAttr(e, "name"))) return e;
  }
  return nullptr;
}

void uids_set_state(mxml_node_t *entry, mxml_node_t *uids, unsigned *counter, int kind) {
  mxmlElementSetAttr(entry, "state", uids_state_letters[kind]);
  set_unsigned(entry, "ts", *counter, kCounterChars);
  ++*counter;
  set_unsigned(uids, "next_ts", *counter, kCounterChars);
}

// The account's uids element, made when missing, and its account element;
// NULL with *changed telling whether the attempt already changed the document.
mxml_node_t *get_uid_list(pop3lib_konto *konto, mxml_node_t **account, int *changed) {
  *account = uids_find_account(konto);
  mxml_node_t *uids = find_below(*account, "uids");
  if (uids != nullptr) return uids;
  *account = uids_get_account(konto->server, konto->user, changed);
  if (*account == nullptr) return nullptr;
  uids = find_below(*account, "uids");
  if (uids != nullptr) return uids;
  *changed = 1;
  uids = mxmlNewElement(*account, "uids");
  if (uids == nullptr) return nullptr;
  mxmlElementSetAttr(uids, "number", "0");
  mxmlElementSetAttr(uids, "next_ts", "1");
  return uids;
}

// The account's mail whose UID is the tree text name, or NULL.
pop3lib_email *find_listed(const pop3lib_konto *konto, const char *name) {
  return pop3lib_mails_find(konto->emails, [name](const pop3lib_email *m) {
    return m->uid != nullptr && uids_same_text(m->uid, name);
  });
}

unsigned renumber(mxml_node_t *uids) {
  unsigned ts = 1;
  for (mxml_node_t *e = first_child(uids, "uid"); e != nullptr; e = next_sibling(e, uids, "uid"))
    set_unsigned(e, "ts", ts++, kCounterChars);
  return ts;
}

// The entry a new UID takes over: the least recently marked one whose mail
// the account no longer lists.
mxml_node_t *take_over_choice(const pop3lib_konto *konto, mxml_node_t *uids, unsigned long min_ts,
                              mxml_node_t *min_entry) {
  if (min_entry == nullptr || konto->emails == nullptr) return min_entry;
  const char *name = mxmlElementGetAttr(min_entry, "name");
  if (name == nullptr || find_listed(konto, name) == nullptr) return min_entry;
  for (mxml_node_t *e = first_child(uids, "uid"); e != nullptr; e = next_sibling(e, uids, "uid")) {
    unsigned long ts = 0;
    const char *other = mxmlElementGetAttr(e, "name");
    if (read_unsigned(e, "ts", &ts) && ts > min_ts && other != nullptr && find_listed(konto, other) == nullptr)
      return e;
  }
  return nullptr;
}

int change_entry(pop3lib_konto *konto, mxml_node_t *entry, mxml_node_t *uids, unsigned *counter,
                 int kind, int changed) {
  const int current = state_kind(entry, READ_FOR_CHANGE);
  if (current == kind) return changed;
  uids_set_state(entry, uids, counter, kind);
  if (current == UIDS_MARK_READ && konto->number_read > 0) --konto->number_read;
  if (current == UIDS_MARK_INVISIBLE) ++konto->number_read;
  return 1;
}

int place_new_uid(pop3lib_konto *konto, mxml_node_t *uids, const char *uid8, unsigned *counter,
                  int kind, mxml_node_t *choice) {
  int number = read_int(uids, "number");
  if (kind == UIDS_MARK_READ) ++konto->number_read;
  mxml_node_t *entry = nullptr;
  if (static_cast<unsigned>(number) >= static_cast<unsigned>(kMaxEntries))
    entry = choice != nullptr ? choice : first_child(uids, "uid");
  if (entry != nullptr) {
    mxmlElementSetAttr(entry, "name", uid8);
    uids_set_state(entry, uids, counter, kind);
    return 1;
  }
  entry = mxmlNewElement(uids, "uid");
  if (entry == nullptr) return 1;
  mxmlElementSetAttr(entry, "name", uid8);
  uids_set_state(entry, uids, counter, kind);
  set_signed(uids, "number", number + 1LL, kNumberChars);
  return 1;
}

// Makes sure the account has an entry for uid (uid8 in the tree's form)
// with this kind; the result is uids_add's. *account is the account element
// once found or made.
int add_entry(pop3lib_konto *konto, const char *uid, const char *uid8, int kind,
              mxml_node_t **account) {
  int changed = 0;
  mxml_node_t *uids = get_uid_list(konto, account, &changed);
  if (uids == nullptr) return changed;
  unsigned counter = 1;
  if (mxmlElementGetAttr(uids, "next_ts") != nullptr)
    counter = static_cast<unsigned>(read_int(uids, "next_ts"));
  unsigned long min_ts = 0;
  mxml_node_t *min_entry = nullptr;
  mxml_node_t *entry = uids_find_uid(uids, uid, &min_ts, &min_entry);
  if (entry != nullptr) return change_entry(konto, entry, uids, &counter, kind, changed);
  if (min_ts >= kRenumberAt) counter = renumber(uids);
  mxml_node_t *choice = take_over_choice(konto, uids, min_ts, min_entry);
  return place_new_uid(konto, uids, uid8, &counter, kind, choice);
}

// ---- newest and oldest ------------------------------------------------------

void uids_set_boundary(const pop3lib_email *mail, mxml_node_t *account, const char *element_name,
                       mxml_node_t **element, int *changed, int keep_date) {
  if (*element == nullptr) *element = mxmlNewElement(account, element_name);
  if (*element == nullptr) return;
  *changed = 1;
  uids_set_text(*element, "name", mail->uid);
  if (keep_date != 0 && mxmlElementGetAttr(*element, "date") != nullptr) return;
  time_t t = uids_now();
  uint32_t date = pop3lib_email_date(mail);
  if (clock_set(t) && mail->header != nullptr &&
      int64_t{date} < int64_t{t} - kMailEpoch + kFutureDateSlack)
    set_unsigned(*element, "date", date, kTimeChars);
  else
    mxmlElementSetAttr(*element, "date", "0");
}

// Whether the newest record moves to a mail dated d_new.
bool newest_moves(const pop3lib_email *newest, const char *recorded, int recorded_date,
                  uint32_t d_new) {
  const int64_t now = mail_now();
  if (now == 0 || uids_same_text(newest->uid, recorded)) return false;
  int64_t distance = now - int64_t{d_new};
  if (distance < 0) distance = -distance;
  return distance <= kNewestWindow && static_cast<uint32_t>(recorded_date) < d_new;
}

void move_oldest(pop3lib_konto *konto, const pop3lib_email *oldest, mxml_node_t *account,
                 mxml_node_t *record, int recorded_date, int *changed) {
  uint32_t d_old = pop3lib_email_date(oldest);
  bool with_date = static_cast<uint32_t>(recorded_date) < d_old &&
                   (konto->newest_date == 0 || d_old <= konto->newest_date);
  uids_set_boundary(oldest, account, "oldest_uid", &record, changed, with_date ? 0 : 1);
  if (with_date) konto->oldest_date = d_old;
  if (konto->oldest_uid != nullptr) replace_copy(&konto->oldest_uid, SLAB_STRDUP(oldest->uid));
}

// Hiding the oldest listed mail moves the oldest record to its successor.
void hide_moves_oldest(pop3lib_konto *konto, const pop3lib_email *next, int *changed) {
  mxml_node_t *account = uids_get_account(konto->server, konto->user, changed);
  mxml_node_t *record = find_below(account, "oldest_uid");
  if (record == nullptr) return;
  replace_copy(&konto->oldest_uid, SLAB_STRDUP(next->uid));
  uint32_t date = pop3lib_email_date(next);
  if (date > konto->oldest_date && (konto->newest_date == 0 || date <= konto->newest_date)) {
    konto->oldest_date = date;
    set_unsigned(record, "date", date, kTimeChars);
  }
  uids_set_text(record, "name", next->uid);
  *changed = 1;
}

// Decides for a mail about to be hidden whether its "I" entry is kept; moves
// the oldest record on the way when the mail is the oldest one.
bool hidden_entry_kept(pop3lib_konto *konto, const pop3lib_email *mail, int *changed) {
  if (mail->prev != nullptr) return true;
  const pop3lib_email *next = mail->next != nullptr ? mail->next : mail;
  if (next->header == nullptr || !uids_storable(next->uid)) return true;
  bool kept = next == mail;
  bool stays = konto->oldest_uid != nullptr && std::strcmp(konto->oldest_uid, mail->uid) != 0 &&
               pop3lib_email_date(next) <= konto->oldest_date;
  if (!stays) hide_moves_oldest(konto, next, changed);
  return kept;
}

// How many entries the readers examine; 0 when none.
int examined_entries(mxml_node_t *uids) {
  if (uids == nullptr || mxmlGetFirstChild(uids) == nullptr) return 0;
  if (mxmlElementGetAttr(uids, "number") == nullptr) return 0;
  int n = read_int(uids, "number");
  return n >= kMaxEntries + 1 || n < 0 ? kMaxEntries : n;
}

// Holds an own copy of record text for as long as a scope needs it.
class OwnCopy {
 public:
  explicit OwnCopy(const char *text) : text_(SLAB_STRDUP(text)) {}
  ~OwnCopy() { SLAB_FREE(text_); }
  OwnCopy(const OwnCopy &) = delete;
  OwnCopy &operator=(const OwnCopy &) = delete;
  const char *get() const { return text_; }

 private:
  char *text_;
};

}  // namespace

// ---- exported ---------------------------------------------------------------

void uids_set_clock(pop3lib_clock_fn clock) { uids_clock = clock; }

time_t uids_now() { return uids_clock != nullptr ? uids_clock() : time(nullptr); }

void uids_set_file(const char *path) {
  if (path == nullptr) {
    SLAB_FREE(uids_file);
    uids_file = nullptr;
    return;
  }
  replace_copy(&uids_file, SLAB_STRDUP(path));
}

void uids_init(void) {
  time_t t = uids_now();
  uids_last_save = clock_set(t) ? t : 0;
  uids_dirty = 0;
  uids_write_error = 0;
  uids_load_error = 0;
}

void uids_exit(void) {
  if (uids_dirty == 1) uids_save(1);
  if (uids_doc != nullptr) {
    mxmlDelete(uids_doc);
    uids_doc = nullptr;
  }
}

// A failed write keeps the old file and stays pending; it counts for the
// spacing, so unforced attempts do not hammer a failing flash.
void uids_save(int force) {
  time_t t = uids_now();
  uids_dirty = 1;
  if (clock_set(t)) {
    if (force == 0 && t - uids_last_save < kSaveSpacing) return;
  } else {
    if (force == 0) return;
    t = 0;
  }
  if (uids_doc == nullptr) return;
  uids_write_error = uids_write_file(store_path(), uids_doc);
  uids_last_save = t;
  if (uids_write_error == 0) uids_dirty = 0;
}

int uids_last_write_error(void) { return uids_write_error; }

// A host that writes after each round itself (and at exit) wants one write
// per round, after its connections are closed, not one per change.
void uids_save_own(int force) {
  if (uids_host_writes != 0) {
    uids_dirty = 1;
    return;
  }
  uids_save(force);
}

void uids_set_host_writes(int on) { uids_host_writes = on != 0 ? 1 : 0; }

int uids_last_load_error(void) { return uids_load_error; }

int uids_set_accounts_timestamp(pop3lib_konto *konto) {
  ensure_loaded();
  mxml_node_t *account = uids_find_account(konto);
  return account != nullptr && uids_set_timestamp(account, "timestamp") != 0 ? 1 : 0;
}

void uids_remove_unused_accounts(void) {
  ensure_loaded();
  mxml_node_t *email = find_email();
  time_t t = uids_now();
  if (email == nullptr || !clock_set(t)) return;
  time_t last = static_cast<time_t>(uids_get_unsigned(email, "removal_timestamp"));
  if (t < last - kFutureSlack) {
    if (uids_set_timestamp(email, "removal_timestamp") != 0) uids_save_own(1);
    return;
  }
  if (last >= t - kCleanupSpacing) return;
  // Stamping the run is a change in itself, so the file is written either way.
  uids_set_timestamp(email, "removal_timestamp");
  clean_accounts(email);
  uids_save_own(1);
}

void uids_remove_account(pop3lib_konto *konto) {
  ensure_loaded();
  mxml_node_t *account = uids_find_account(konto);
  if (account == nullptr) return;
  mxmlDelete(account);
  uids_save_own(1);
}

int uids_add(pop3lib_konto *konto, const char *uid, int kind) {
  if (kind < UIDS_MARK_NONE || kind > UIDS_MARK_INVISIBLE || uids_doc == nullptr) return 0;
  if (!konto_keyed(konto) || !uids_storable(uid)) return 0;
  uids_utf8_text uid8(uid);
  if (uid8.get() == nullptr) return 0;
  mxml_node_t *account = nullptr;
  return add_entry(konto, uid, uid8.get(), kind, &account);
}

int uids_remove(pop3lib_konto *konto, const char *uid) {
  if (uids_doc == nullptr || !konto_keyed(konto)) return 0;
  mxml_node_t *account = uids_find_account(konto);
  mxml_node_t *uids = find_below(account, "uids");
  if (uids == nullptr) return 0;
  int number = read_int(uids, "number");
  unsigned long min_ts = 0;
  mxml_node_t *min_entry = nullptr;
  mxml_node_t *entry = uids_find_uid(uids, uid, &min_ts, &min_entry);
  if (entry == nullptr) return 0;
  if (state_kind(entry, READ_FOR_REMOVAL) == UIDS_MARK_READ && konto->number_read > 0)
    --konto->number_read;
  mxmlDelete(entry);
  if (number >= 1) --number;
  set_signed(uids, "number", number, kNumberChars);
  return 1;
}

int uids_mark_as(pop3lib_konto *konto, pop3lib_email *email, int kind) {
  if (email == nullptr || !konto_keyed(konto) || email->uid == nullptr) return 0;
  // A name the file cannot carry is not recorded at all, rather than half.
  const bool recordable =
      uids_storable(email->uid) && uids_storable(konto->server) && uids_storable(konto->user);
  if (kind != UIDS_MARK_INVISIBLE) {
    if (!recordable) return 0;
    email->mark = kind;
    return kind == UIDS_MARK_READ ? uids_add(konto, email->uid, UIDS_MARK_READ)
                                  : uids_remove(konto, email->uid);
  }
  if (!recordable) {  // the user's hide still takes the mail off the list
    if (konto->number > 0) --konto->number;
    pop3lib_free_email(&konto->emails, email);
    return 0;
  }
  OwnCopy uid(email->uid);  // the whole UID: the mail is released below
  if (uid.get() == nullptr) return 0;
  email->mark = kind;
  int changed = 0;
  bool kept = hidden_entry_kept(konto, email, &changed);
  if (konto->number > 0) --konto->number;
  pop3lib_free_email(&konto->emails, email);
  return changed | (kept ? uids_add(konto, uid.get(), UIDS_MARK_INVISIBLE)
                         : uids_remove(konto, uid.get()));
}

int uids_is_marked(const pop3lib_email *email) { return email != nullptr && email->mark != 0; }

int uids_is_marked_as_read(const pop3lib_email *email) {
  return email != nullptr && email->mark == UIDS_MARK_READ;
}

int uids_is_marked_as_invisible(const pop3lib_email *email) {
  return email != nullptr && email->mark == UIDS_MARK_INVISIBLE;
}

int uids_is_invisible(pop3lib_konto *konto, const char *uid) {
  ensure_loaded();
  mxml_node_t *uids = uids_find_uid_list(konto);
  int n = examined_entries(uids);
  if (n == 0 || uid == nullptr) return 0;
  for (mxml_node_t *e = first_child(uids, "uid"); e != nullptr && n > 0;
       e = next_sibling(e, uids, "uid"), --n) {
    if (uids_same_text(uid, mxmlElementGetAttr(e, "name")) &&
        state_kind(e, READ_FOR_HIDING) == UIDS_MARK_INVISIBLE)
      return 1;
  }
  return 0;
}

int uids_update_email_states(pop3lib_konto *konto) {
  ensure_loaded();
  mxml_node_t *uids = uids_find_uid_list(konto);
  int n = examined_entries(uids);
  int count = 0;
  for (mxml_node_t *e = n > 0 ? first_child(uids, "uid") : nullptr; e != nullptr && n > 0;
       e = next_sibling(e, uids, "uid"), --n) {
    const char *name = mxmlElementGetAttr(e, "name");
    pop3lib_email *mail = name != nullptr ? find_listed(konto, name) : nullptr;
    if (mail == nullptr) continue;
    if (state_kind(e, READ_FOR_MAIL_MARK) == UIDS_MARK_READ) {
      mail->mark = UIDS_MARK_READ;
      ++count;
    } else {
      mail->mark = UIDS_MARK_INVISIBLE;
    }
  }
  return count;
}

int uids_newest_and_oldest_uid(pop3lib_konto *konto, pop3lib_email *newest, pop3lib_email *oldest,
                               int *changed) {
  int ignored = 0;
  if (changed == nullptr) changed = &ignored;
  ensure_loaded();
  if (!konto_keyed(konto)) return 0;
  mxml_node_t *account = uids_get_account(konto->server, konto->user, changed);
  // A record is only ever written from a mail whose UID the file can carry.
  if (account == nullptr || newest == nullptr || oldest == nullptr || !uids_storable(newest->uid) ||
      !uids_storable(oldest->uid))
    return 0;
  mxml_node_t *new_rec = find_below(account, "newest_uid");
  if (new_rec == nullptr) uids_set_boundary(newest, account, "newest_uid", &new_rec, changed, 0);
  mxml_node_t *old_rec = find_below(account, "oldest_uid");
  if (old_rec == nullptr) uids_set_boundary(oldest, account, "oldest_uid", &old_rec, changed, 0);
  if (new_rec == nullptr || old_rec == nullptr) return 0;
  const char *new_name = mxmlElementGetAttr(new_rec, "name");
  const char *old_name = mxmlElementGetAttr(old_rec, "name");
  if (new_name == nullptr || old_name == nullptr) return 0;
  int d_new_rec = read_int(new_rec, "date"), d_old_rec = read_int(old_rec, "date");
  uint32_t d_new = pop3lib_email_date(newest);
  int result = 0;
  if (newest_moves(newest, new_name, d_new_rec, d_new)) {
    uids_set_boundary(newest, account, "newest_uid", &new_rec, changed, 0);
    if (konto->newest_uid != nullptr) replace_copy(&konto->newest_uid, SLAB_STRDUP(newest->uid));
    konto->newest_date = d_new;
    result = 1;
  }
  konto->oldest_date = static_cast<uint32_t>(d_old_rec);
  if (!uids_same_text(oldest->uid, old_name))
    move_oldest(konto, oldest, account, old_rec, d_old_rec, changed);
  return result;
}

void uids_get_newest_and_oldest_uid(pop3lib_konto *konto) {
  if (konto == nullptr || (konto->oldest_uid != nullptr && konto->newest_uid != nullptr)) return;
  int changed = 0;
  ensure_loaded();
  if (!konto_keyed(konto)) return;
  mxml_node_t *account = uids_get_account(konto->server, konto->user, &changed);
  mxml_node_t *new_rec = find_below(account, "newest_uid");
  mxml_node_t *old_rec = find_below(account, "oldest_uid");
  if (new_rec == nullptr || old_rec == nullptr) return;
  if (const char *name = mxmlElementGetAttr(new_rec, "name"); name != nullptr)
    replace_copy(&konto->newest_uid, uids_latin1_copy(name));
  if (mxmlElementGetAttr(new_rec, "date") != nullptr)
    konto->newest_date = static_cast<uint32_t>(read_int(new_rec, "date"));
  if (const char *name = mxmlElementGetAttr(old_rec, "name"); name != nullptr)
    replace_copy(&konto->oldest_uid, uids_latin1_copy(name));
  if (mxmlElementGetAttr(old_rec, "date") != nullptr)
    konto->oldest_date = static_cast<uint32_t>(read_int(old_rec, "date"));
  if (changed == 1) uids_save_own(0);
}
