/*
 * Defines getrandom itself, so that a test can dictate the next random draw. arm_entropy stores
 * the bytes, one call uses them up, and later calls go to the kernel. The base64 helpers copy GNU
 * SASL's buffer before freeing it.
 */
#include "armed_entropy.h"

#include <gsasl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {
std::string armed;
}  // namespace

void arm_entropy(std::string bytes) { armed = std::move(bytes); }
void disarm_entropy() { armed.clear(); }

std::string b64(const std::string &raw) {
  char *out = nullptr;
  if (gsasl_base64_to(raw.data(), raw.size(), &out, nullptr) != GSASL_OK) return "";
  std::string s = out;
  gsasl_free(out);
  return s;
}

std::string unb64(const std::string &text) {
  char *out = nullptr;
  size_t len = 0;
  if (gsasl_base64_from(text.data(), text.size(), &out, &len) != GSASL_OK) return "<not base64>";
  std::string s(out, len);
  gsasl_free(out);
  return s;
}

extern "C" __attribute__((visibility("default"))) ssize_t getrandom(void *buf, size_t n,
                                                                  unsigned flags) {
  if (!armed.empty()) {
    std::string bytes;
    // The swap empties armed, so one arming serves one call whatever its length.
    bytes.swap(armed);
    for (size_t i = 0; i < n; ++i) static_cast<char *>(buf)[i] = bytes[i % bytes.size()];
    return static_cast<ssize_t>(n);
  }
  // The raw system call, since calling getrandom here would come back to this function.
  return syscall(SYS_getrandom, buf, n, flags);
}
