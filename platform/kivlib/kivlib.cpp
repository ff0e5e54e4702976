// Allocator with per-block accounting, the event call and debug output.
#include "kivlib.h"
#include "kivlib_testing.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Every block is preceded by this header; live blocks form one list so that
// leaks can be reported by the source position that made them.
struct alignas(std::max_align_t) Block {
  Block *prev;
  Block *next;
  // Only the pointer is kept, so the file name must outlive the block; a string literal such as
  // __FILE__ does.
  const char *file;
  int line;
  // The size the caller asked for, without this header; g_live_bytes rises and falls by it.
  size_t size;
  uint32_t magic;
};

constexpr uint32_t kLive = 0x51ab51abu;
constexpr uint32_t kDead = 0xdeadb10cu;

Block *g_head = nullptr;
Block *g_tail = nullptr;
size_t g_live_blocks = 0;
size_t g_live_bytes = 0;
unsigned long g_allocs = 0;
unsigned long g_fail_at = 0;  // allocation number that fails, 0 = none

// Counts each attempt that reaches it, refused ones too. An armed failure fires once and disarms
// itself.
bool should_fail() {
  ++g_allocs;
  if (g_fail_at != 0 && g_allocs == g_fail_at) {
    g_fail_at = 0;
    return true;
  }
  return false;
}

void *track(size_t size, const char *file, int line) {
  if (should_fail()) return nullptr;
  // Without this the sum with the header could wrap, and calloc would return a block far too
  // small.
  if (size > SIZE_MAX - sizeof(Block)) return nullptr;
  // The zero fill is relied on twice: slab_dcalloc hands out cleared memory, and next must be null
  // because the block becomes the new tail.
  auto *b = static_cast<Block *>(std::calloc(1, sizeof(Block) + size));
  if (b == nullptr) return nullptr;
  b->file = file != nullptr ? file : "?";
  b->line = line;
  b->size = size;
  b->magic = kLive;
  b->prev = g_tail;
  if (g_tail != nullptr)
    g_tail->next = b;
  else
    g_head = b;
  g_tail = b;
  ++g_live_blocks;
  g_live_bytes += size;
  // The caller gets the address just past the header. The header's alignment rounds its size up,
  // so that address suits any ordinary type.
  return b + 1;
}

}  // namespace

void *slab_dcalloc(size_t count, size_t size, const char *file, int line) {
  if (size != 0 && count > SIZE_MAX / size) {
    // track is not reached here, so the attempt is counted by hand.
    ++g_allocs;
    return nullptr;
  }
  return track(count * size, file, line);
}

char *slab_dstrdup(const char *text, const char *file, int line) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text) + 1;
  auto *copy = static_cast<char *>(track(n, file, line));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

void slab_cbcontext_free(void *pointer, const char *file, int line) {
  if (pointer == nullptr) return;
  // Steps back over the header track put in front; a pointer into the middle of a block would not
  // find it.
  Block *b = static_cast<Block *>(pointer) - 1;
  if (b->magic != kLive) {
    std::fprintf(stderr, "kivlib: bad free of %p at %s:%d\n", pointer, file, line);
    std::abort();
  }
  b->magic = kDead;
  if (b->prev != nullptr)
    b->prev->next = b->next;
  else
    g_head = b->next;
  if (b->next != nullptr)
    b->next->prev = b->prev;
  else
    g_tail = b->prev;
  --g_live_blocks;
  g_live_bytes -= b->size;
  std::free(b);
}

size_t slab_live_blocks(void) { return g_live_blocks; }
size_t slab_live_bytes(void) { return g_live_bytes; }

// Visits blocks from oldest to newest and returns their number; a null fn just counts. The next
// link is read after fn returns, so fn must not free the block it is shown.
size_t slab_foreach_live(slab_live_fn fn, void *context) {
  size_t n = 0;
  for (Block *b = g_head; b != nullptr; b = b->next, ++n)
    if (fn != nullptr) fn(b->file, b->line, b->size, context);
  return n;
}

unsigned long slab_alloc_count(void) { return g_allocs; }
// n counts from now: after 10 allocations, 3 makes the 13th fail. Zero disarms.
void slab_fail_nth(unsigned long n) { g_fail_at = n == 0 ? 0 : g_allocs + n; }

// ---- events

namespace {
event_handler_fn g_event_handler = nullptr;
event_source_handler_fn g_source_handler = nullptr;
void *g_event_context = nullptr;
}  // namespace

// The two handler kinds share one context, so setting either clears the other.
void Event_SetHandler(event_handler_fn handler, void *context) {
  g_event_handler = handler;
  g_source_handler = nullptr;
  g_event_context = context;
}

void Event_SetSourceHandler(event_source_handler_fn handler, void *context) {
  g_event_handler = nullptr;
  g_source_handler = handler;
  g_event_context = context;
}

// Returns the handler's own result, or -1 when none is set.
int Event_AddFrom(int event, const char *text, void *source) {
  if (g_source_handler != nullptr) return g_source_handler(event, text, source, g_event_context);
  if (g_event_handler != nullptr) return g_event_handler(event, text, g_event_context);
  return -1;
}

int Event_Add(int event, const char *text) { return Event_AddFrom(event, text, nullptr); }

// ---- debug output

namespace {

constexpr int kMaxHandles = 32;
char g_names[kMaxHandles][32];
bool g_enabled[kMaxHandles];
int g_handles = 0;
bool g_enable_all = false;
debug_sink_fn g_sink = nullptr;
void *g_sink_context = nullptr;

// Blanks a "password" value up to the end of its line, whoever formats it.
// What the protocol writes as a secret is the socket layer's to mark; this
// only keeps a host's own slip out of the output.
void mask_password_values(char *s) {
  static const char *const keys[] = {"password=", "password: ", "Password: "};
  for (const char *key : keys) {
    for (char *p = std::strstr(s, key); p != nullptr; p = std::strstr(p, key)) {
      char *v = p + std::strlen(key);
      char *end = v + std::strcspn(v, "\r\n");
      if (end > v) {
        std::memmove(v + 3, end, std::strlen(end) + 1);
        std::memcpy(v, "***", 3);
      }
      p = v;
    }
  }
}

}  // namespace

// The same name yields the same handle. Only the first 31 characters are stored and compared, so
// names that differ later share one.
int debug_gethandle(const char *name) {
  if (name == nullptr) name = "";
  for (int i = 0; i < g_handles; ++i)
    if (std::strncmp(g_names[i], name, sizeof g_names[i] - 1) == 0) return i;
  // Once the table is full, every new name shares the last handle, 31.
  if (g_handles == kMaxHandles) return kMaxHandles - 1;
  std::snprintf(g_names[g_handles], sizeof g_names[g_handles], "%s", name);
  g_enabled[g_handles] = g_enable_all;
  return g_handles++;
}

const char *debug_handlename(int handle) {
  return handle >= 0 && handle < g_handles ? g_names[handle] : "";
}

// A negative handle switches all handles and sets the default for those made later; a single
// switch leaves that default alone.
void debug_enable(int handle, int on) {
  if (handle < 0) {
    g_enable_all = on != 0;
    for (int i = 0; i < g_handles; ++i) g_enabled[i] = g_enable_all;
  } else if (handle < g_handles) {
    g_enabled[handle] = on != 0;
  }
}

int debug_enabled(int handle) { return handle >= 0 && handle < g_handles && g_enabled[handle]; }

void debug_set_sink(debug_sink_fn sink, void *context) {
  g_sink = sink;
  g_sink_context = context;
}

void debug_printf(int handle, const char *format, ...) {
  // Also guards the g_names index below, as an unknown handle is never enabled.
  if (!debug_enabled(handle)) return;
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  // Must come before the branch, so that the sink and stderr both get the masked text.
  mask_password_values(buf);
  if (g_sink != nullptr)
    g_sink(handle, buf, g_sink_context);
  else
    std::fprintf(stderr, "[%s] %s\n", g_names[handle], buf);
}
