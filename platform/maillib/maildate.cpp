// RFC 5322 dates, with the obsolete forms real mail carries, on the
// mail-date scale (seconds since 2006-01-01 00:00:00 UTC).
#include "maillib.h"
#include "maillib_internal.h"

namespace maillib {
namespace {

enum class Kind { number, word, sign, colon, other };

struct Token {
  Kind kind;
  std::string_view text;
  long value;  // numbers: their value (at most 9 digits are read)
};

constexpr size_t kMaxTokens = 32;

size_t skip_comment(std::string_view s, size_t i) {
  int depth = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '(') ++depth;
    else if (s[i] == ')' && --depth == 0) return i + 1;
  }
  return s.size();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

Token next_token(std::string_view s, size_t *at) {
  size_t i = *at, j = i + 1;
  Token t{Kind::other, {}, 0};
  if (is_digit(s[i])) {
    t.kind = Kind::number;
    for (j = i; j < s.size() && is_digit(s[j]); ++j)
      if (j - i < 9) t.value = t.value * 10 + (s[j] - '0');
  } else if (is_alpha(s[i])) {
    t.kind = Kind::word;
    while (j < s.size() && is_alpha(s[j])) ++j;
  } else if (s[i] == '+' || s[i] == '-') {
    t.kind = Kind::sign;
  } else if (s[i] == ':') {
    t.kind = Kind::colon;
  }
  t.text = sub(s, i, j - i);
  *at = j;
  return t;
}

size_t tokenize(std::string_view s, Token *tokens) {
  size_t n = 0, i = 0;
  while (i < s.size() && n < kMaxTokens) {
    char c = s[i];
    if (is_wsp(c) || c == '\r' || c == '\n' || c == ',') ++i;
    else if (c == '(') i = skip_comment(s, i);
    else tokens[n++] = next_token(s, &i);
  }
  return n;
}

struct Parts {
  long day = -1, month = -1, year = -1;
  long hour = -1, minute = 0, second = 0;
  long zone = 0;  // minutes east of UTC
  bool numeric_zone = false;
};

constexpr std::string_view kMonths[] = {"january", "february", "march",     "april",
                                        "may",     "june",     "july",      "august",
                                        "september", "october", "november", "december"};
constexpr std::string_view kDays[] = {"monday", "tuesday",  "wednesday", "thursday",
                                      "friday", "saturday", "sunday"};

struct ZoneName {
  std::string_view name;
  long minutes;
};
constexpr ZoneName kZones[] = {{"ut", 0},     {"utc", 0},    {"gmt", 0},    {"est", -300},
                               {"edt", -240}, {"cst", -360}, {"cdt", -300}, {"mst", -420},
                               {"mdt", -360}, {"pst", -480}, {"pdt", -420}};

// Index of the name that word abbreviates (three letters at least), or -1.
int abbreviates(std::string_view word, const std::string_view *names, int count) {
  if (word.size() < 3) return -1;
  for (int k = 0; k < count; ++k)
    if (word.size() <= names[k].size() && iequals(word, sub(names[k], 0, word.size())))
      return k;
  return -1;
}

// Month, day name or zone name; military letters and unknown zones count as
// -0000 as RFC 5322 advises, other words are passed over.
bool take_word(std::string_view w, Parts *p) {
  int m = abbreviates(w, kMonths, 12);
  if (m >= 0) {
    if (p->month >= 0) return false;
    p->month = m + 1;
    return true;
  }
  if (abbreviates(w, kDays, 7) >= 0 || p->numeric_zone) return true;
  for (const ZoneName &z : kZones)
    if (iequals(w, z.name)) p->zone = z.minutes;
  return true;
}

// Obsolete years: two digits below 50 are 20xx, other two digits 19xx,
// three digits count from 1900.
long full_year(const Token &t) {
  if (t.text.size() <= 2) return t.value < 50 ? 2000 + t.value : 1900 + t.value;
  if (t.text.size() == 3) return 1900 + t.value;
  return t.value;
}

// The day comes first unless the number can only be a year.
bool take_number(const Token &t, Parts *p) {
  if (t.text.size() > 4) return false;
  bool year = t.text.size() >= 3 || t.value > 31 || p->day >= 0;
  if (!year) {
    p->day = t.value;
    return true;
  }
  if (p->year >= 0) return false;
  p->year = full_year(t);
  return true;
}

bool two_digits(const Token &t) { return t.kind == Kind::number && t.text.size() <= 2; }

// hh:mm[:ss] starting at tokens[i]; returns the tokens used, 0 if none.
size_t take_time(const Token *tk, size_t n, size_t i, Parts *p) {
  if (i + 2 >= n || !two_digits(tk[i]) || tk[i + 1].kind != Kind::colon || !two_digits(tk[i + 2]))
    return 0;
  if (p->hour >= 0) return 0;
  p->hour = tk[i].value;
  p->minute = tk[i + 2].value;
  if (i + 4 < n && tk[i + 3].kind == Kind::colon && two_digits(tk[i + 4])) {
    p->second = tk[i + 4].value;
    return 5;
  }
  return 3;
}

// +hhmm, -hhmm (and the stray +hh:mm); returns the tokens used, 0 if none.
// Before the time a sign is a separator ("2-Jan-2019").
size_t take_zone(const Token *tk, size_t n, size_t i, Parts *p) {
  if (p->hour < 0 || i + 1 >= n || tk[i + 1].kind != Kind::number) return 0;
  long hh = -1, mm = -1;
  size_t used = 2;
  if (tk[i + 1].text.size() == 4) {
    hh = tk[i + 1].value / 100;
    mm = tk[i + 1].value % 100;
  } else if (two_digits(tk[i + 1]) && i + 3 < n && tk[i + 2].kind == Kind::colon &&
             tk[i + 3].kind == Kind::number && tk[i + 3].text.size() == 2) {
    hh = tk[i + 1].value;
    mm = tk[i + 3].value;
    used = 4;
  }
  if (hh < 0) return 0;
  // An offset that no clock uses is unknown, read as -0000.
  long minutes = mm < 60 && hh <= 23 ? hh * 60 + mm : 0;
  p->zone = tk[i].text == "-" ? -minutes : minutes;
  p->numeric_zone = true;
  return used;
}

bool read_parts(const Token *tk, size_t n, Parts *p) {
  for (size_t i = 0; i < n;) {
    size_t used = 0;
    if (tk[i].kind == Kind::number) {
      used = take_time(tk, n, i, p);
      if (used == 0 && !take_number(tk[i], p)) return false;
    } else if (tk[i].kind == Kind::sign) {
      used = take_zone(tk, n, i, p);
    } else if (tk[i].kind == Kind::word && !take_word(tk[i].text, p)) {
      return false;
    }
    i += used > 0 ? used : 1;
  }
  return p->day >= 1 && p->month >= 1 && p->year >= 0;
}

bool leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

long days_in_month(long y, long m) {
  constexpr long kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDaysIn[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
long long days_from_civil(long y, long m, long d) {
  y -= m <= 2;
  long era = (y >= 0 ? y : y - 399) / 400;
  long yoe = y - era * 400;
  long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<long long>(era) * 146097 + doe - 719468;
}

}  // namespace

uint32_t mail_date(std::string_view field) {
  Token tokens[kMaxTokens];
  size_t n = tokenize(field, tokens);
  Parts p;
  if (!read_parts(tokens, n, &p)) return 0;
  if (p.hour < 0) p.hour = 0;  // a date without a time: its midnight
  if (p.month > 12 || p.day > days_in_month(p.year, p.month) || p.hour > 23 || p.minute > 59 ||
      p.second > 60)
    return 0;
  long long unix_time = days_from_civil(p.year, p.month, p.day) * 86400 + p.hour * 3600 +
                        p.minute * 60 + p.second - p.zone * 60;
  long long since = unix_time - static_cast<long long>(MAILHDR_EPOCH);
  // The scale cannot hold earlier dates nor those past 2142; both are unknown.
  if (since <= 0 || since > 0xFFFFFFFFLL) return 0;
  return static_cast<uint32_t>(since);
}

}  // namespace maillib
