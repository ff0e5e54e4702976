// Body previews: the transfer encoding undone, the first text/plain part of
// a multipart taken, the charset turned into ISO-8859-1, all within the
// caller's buffer.
#include <string.h>

#include "kivlib.h"
#include "maillib.h"
#include "maillib_internal.h"

namespace maillib {

std::string_view media_type(std::string_view content_type) {
  size_t semi = content_type.find(';');
  return trim(sub(content_type, 0, semi));
}

namespace {

// The parameter value at v: a token or a quoted string; copied into out.
size_t copy_value(std::string_view v, char *out, size_t cap) {
  size_t n = 0;
  if (!v.empty() && v.front() == '"') {
    for (size_t i = 1; i < v.size() && v[i] != '"' && n < cap; ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out[n++] = v[i];
    }
  } else {
    for (size_t i = 0; i < v.size() && v[i] != ';' && !is_wsp(v[i]) && n < cap; ++i) out[n++] = v[i];
  }
  return n;
}

// Index of the next ';' outside a quoted string, or npos.
size_t next_semicolon(std::string_view s, size_t from) {
  bool quoted = false;
  for (size_t i = from; i < s.size(); ++i) {
    if (quoted && s[i] == '\\') ++i;
    else if (s[i] == '"') quoted = !quoted;
    else if (s[i] == ';' && !quoted) return i;
  }
  return std::string_view::npos;
}

}  // namespace

bool content_param(std::string_view ct, std::string_view name, char *out, size_t cap) {
  size_t at = next_semicolon(ct, 0);
  while (at != std::string_view::npos && cap > 0) {
    size_t end = next_semicolon(ct, at + 1);
    std::string_view param = sub(ct, at + 1, end == std::string_view::npos ? end : end - at - 1);
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && iequals(trim(sub(param, 0, eq)), name)) {
      size_t n = copy_value(trim(sub(param, eq + 1)), out, cap - 1);
      out[n] = '\0';
      return true;
    }
    at = end;
  }
  return false;
}

namespace {

constexpr int kMaxDepth = 8;  // nesting beyond this is no mail a person wrote

struct Ctx {
  Sink out;
  char *scratch;  // cap + 1 bytes for the transfer-decoded text
  size_t cap;     // the most text the caller's buffer holds
};

// The line at *pos without its line end; *pos moves past the line end.
std::string_view next_line(std::string_view s, size_t *pos, bool *had_eol) {
  size_t nl = s.find('\n', *pos);
  size_t end = nl == std::string_view::npos ? s.size() : nl;
  std::string_view line = sub(s, *pos, end - *pos);
  *had_eol = nl != std::string_view::npos;
  *pos = *had_eol ? nl + 1 : s.size();
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// One quoted-printable line; an escape that the cut left unfinished is dropped.
size_t qp_line(std::string_view line, bool at_cut, char *out, size_t n, size_t cap) {
  for (size_t i = 0; i < line.size() && n < cap; ++i) {
    char c = line[i];
    if (c == '=') {
      bool whole = i + 2 < line.size();
      if (!whole && at_cut) break;
      if (whole && hex_value(line[i + 1]) >= 0 && hex_value(line[i + 2]) >= 0) {
        out[n++] = static_cast<char>(hex_value(line[i + 1]) * 16 + hex_value(line[i + 2]));
        i += 2;
        continue;
      }
    }
    out[n++] = c;
  }
  return n;
}

size_t decode_qp(std::string_view in, bool cut, char *out, size_t cap) {
  size_t pos = 0, n = 0;
  while (pos < in.size() && n < cap) {
    size_t start = pos;
    bool eol = false;
    std::string_view line = next_line(in, &pos, &eol);
    // The line end as it came (CR LF or a bare LF), so the text never grows.
    std::string_view line_end = sub(in, start + line.size(), pos - start - line.size());
    while (!line.empty() && is_wsp(line.back())) line.remove_suffix(1);  // added in transport
    bool soft = !line.empty() && line.back() == '=';
    if (soft) line.remove_suffix(1);
    n = qp_line(line, cut && !eol, out, n, cap);
    if (!soft)
      for (char c : line_end)
        if (n < cap) out[n++] = c;
  }
  return n;
}

// Bytes that a group cut short still determines are kept; a lone sixth of
// a group determines none.
size_t decode_base64(std::string_view in, char *out, size_t cap) {
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0;
  for (char c : in) {
    if (c == '=') break;
    int v = b64_value(c);
    if (v < 0) continue;  // line ends and stray characters
    acc = ((acc << 6) | static_cast<uint32_t>(v)) & 0xFFFFFFu;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (n < cap) out[n++] = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return n;
}

void decode_text(Ctx &ctx, std::string_view body, std::string_view type, std::string_view cte,
                 bool cut) {
  cte = trim(cte);
  size_t n = 0;
  if (iequals(cte, "quoted-printable")) {
    n = decode_qp(body, cut, ctx.scratch, ctx.cap);
  } else if (iequals(cte, "base64")) {
    n = decode_base64(body, ctx.scratch, ctx.cap);
  } else {
    n = body.size() < ctx.cap ? body.size() : ctx.cap;
    memcpy(ctx.scratch, body.data(), n);
  }
  char charset[72] = "";
  content_param(type, "charset", charset, sizeof charset);
  convert_to_latin1(ctx.out, charset, std::string_view(ctx.scratch, n), cut);
}

// The fields of a body part's own header that choose what to show.
struct PartHeader {
  char type[512];
  char encoding[64];
  char disposition[128];
  size_t len[3] = {0, 0, 0};
  int current = -1;

  char *buf(int f) { return f == 0 ? type : f == 1 ? encoding : disposition; }
  size_t cap(int f) const { return f == 0 ? sizeof type : f == 1 ? sizeof encoding : sizeof disposition; }
  void add(int f, std::string_view text) {
    for (char c : text)
      if (len[f] + 1 < cap(f)) buf(f)[len[f]++] = c;
  }
  std::string_view get(int f) { return std::string_view(buf(f), len[f]); }
};

void part_header_line(PartHeader &h, std::string_view line) {
  if (!line.empty() && is_wsp(line.front())) {
    if (h.current >= 0) h.add(h.current, line);
    return;
  }
  h.current = -1;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = trim(sub(line, 0, colon));
  constexpr std::string_view kNames[] = {"content-type", "content-transfer-encoding",
                                         "content-disposition"};
  for (int f = 0; f < 3; ++f)
    if (iequals(name, kNames[f]) && h.len[f] == 0) h.current = f;
  if (h.current >= 0) h.add(h.current, sub(line, colon + 1));
}

bool decode_entity(Ctx &ctx, std::string_view body, std::string_view type, std::string_view cte,
                   bool cut, int depth);

// A part: its header, an empty line, its body. A part whose header the cut
// ended has nothing to show.
bool try_part(Ctx &ctx, std::string_view part, bool cut, int depth) {
  PartHeader h;
  size_t pos = 0;
  bool eol = true;
  while (pos < part.size()) {
    std::string_view line = next_line(part, &pos, &eol);
    if (line.empty() && eol) {
      // A text file sent along is not the message.
      if (istarts_with(trim(h.get(2)), "attachment")) return false;
      return decode_entity(ctx, sub(part, pos), trim(h.get(0)), h.get(1), cut, depth);
    }
    part_header_line(h, line);
  }
  return false;
}

// 1 for "--boundary", 2 for the closing "--boundary--", 0 for other lines.
int delimiter(std::string_view line, std::string_view boundary) {
  if (line.size() < boundary.size() + 2 || sub(line, 0, 2) != "--" ||
      sub(line, 2, boundary.size()) != boundary)
    return 0;
  std::string_view rest = sub(line, boundary.size() + 2);
  bool closing = sub(rest, 0, 2) == "--";
  if (closing) rest.remove_prefix(2);
  if (!trim(rest).empty()) return 0;
  return closing ? 2 : 1;
}

// The line end before a delimiter belongs to the delimiter.
std::string_view part_before(std::string_view body, size_t start, size_t line_start) {
  std::string_view part = sub(body, start, line_start - start);
  if (!part.empty() && part.back() == '\n') part.remove_suffix(1);
  if (!part.empty() && part.back() == '\r') part.remove_suffix(1);
  return part;
}

bool walk_multipart(Ctx &ctx, std::string_view body, std::string_view boundary, bool cut,
                    int depth) {
  size_t pos = 0, start = std::string_view::npos;
  while (pos < body.size()) {
    size_t line_start = pos;
    bool eol = false;
    int kind = delimiter(next_line(body, &pos, &eol), boundary);
    if (kind == 0) continue;
    if (start != std::string_view::npos &&
        try_part(ctx, part_before(body, start, line_start), false, depth))
      return true;
    if (kind == 2) return false;
    start = pos;
  }
  // No closing delimiter: the last part runs to the cut.
  return start != std::string_view::npos && try_part(ctx, sub(body, start), cut, depth);
}

// Without a boundary parameter the first "--" line is taken for the
// delimiter, as it stands at the head of the first part.
size_t infer_boundary(std::string_view body, char *out, size_t cap) {
  size_t pos = 0;
  while (pos < body.size()) {
    bool eol = false;
    std::string_view line = trim(next_line(body, &pos, &eol));
    if (line.size() > 2 && sub(line, 0, 2) == "--" && line.size() - 2 < cap) {
      memcpy(out, line.data() + 2, line.size() - 2);
      return line.size() - 2;
    }
  }
  return 0;
}

bool decode_entity(Ctx &ctx, std::string_view body, std::string_view type, std::string_view cte,
                   bool cut, int depth) {
  std::string_view media = media_type(type);
  if (istarts_with(media, "multipart/")) {
    if (depth >= kMaxDepth) return false;
    char boundary[128];
    size_t n = 0;
    if (content_param(type, "boundary", boundary, sizeof boundary)) n = strlen(boundary);
    if (n == 0) n = infer_boundary(body, boundary, sizeof boundary);
    return n > 0 && walk_multipart(ctx, body, std::string_view(boundary, n), cut, depth + 1);
  }
  if (!media.empty() && !iequals(media, "text/plain")) return false;
  decode_text(ctx, body, type, cte, cut);
  return true;
}

}  // namespace
}  // namespace maillib

extern "C" long mime_decode_text(char *text, size_t size, size_t len, const char *content_type,
                                 const char *transfer_encoding, int flags) {
  using namespace maillib;
  if (text == nullptr || size == 0) return -1;
  const size_t cap = size - 1;
  if (len > cap) len = cap;
  char *work = static_cast<char *>(SLAB_CALLOC(2, cap + 1));
  if (work == nullptr) return -1;
  memcpy(work, text, len);
  Ctx ctx{Sink(text, cap, false), work + cap + 1, cap};
  decode_entity(ctx, std::string_view(work, len), content_type != nullptr ? content_type : "",
                transfer_encoding != nullptr ? transfer_encoding : "",
                (flags & MAILLIB_DECODE_PREVIEW) != 0, 0);
  memset(text + ctx.out.len, 0, size - ctx.out.len);
  SLAB_FREE(work);
  return static_cast<long>(ctx.out.len);
}
