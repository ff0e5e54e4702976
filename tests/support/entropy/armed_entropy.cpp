#include "armed_entropy.h"

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {
std::string armed;
}  // namespace

void arm_entropy(std::string bytes) { armed = std::move(bytes); }
void disarm_entropy() { armed.clear(); }

extern "C" __attribute__((visibility("default"))) ssize_t getrandom(void *buf, size_t n,
                                                                  unsigned flags) {
  if (!armed.empty()) {
    std::string bytes;
    bytes.swap(armed);
    for (size_t i = 0; i < n; ++i) static_cast<char *>(buf)[i] = bytes[i % bytes.size()];
    return static_cast<ssize_t>(n);
  }
  return syscall(SYS_getrandom, buf, n, flags);
}
