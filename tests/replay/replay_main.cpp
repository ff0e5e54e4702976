// Feeds every file below the given directories to a fuzz target once, so the
// committed corpora (and every crash input added to them) run as plain tests.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Weak, so a target without an initializer still links; the symbol's address is then null, which
// main tests before the call.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

bool read_file(const std::string &path, std::vector<uint8_t> &out) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out.clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return true;
}

int replay(const std::string &path, int &count) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  if (S_ISDIR(st.st_mode)) {
    DIR *d = opendir(path.c_str());
    if (d == nullptr) return 1;
    int failed = 0;
    // readdir tells its end from a failure only by errno.
    for (errno = 0; dirent *e = readdir(d); errno = 0) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      failed |= replay(path + "/" + name, count);
    }
    if (errno != 0) {
      std::fprintf(stderr, "cannot list %s: %s\n", path.c_str(), std::strerror(errno));
      failed = 1;
    }
    closedir(d);
    return failed;
  }
  std::vector<uint8_t> data;
  if (!read_file(path, data)) return 1;
  LLVMFuzzerTestOneInput(data.data(), data.size());
  ++count;
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  int count = 0;
  int failed = 0;
  for (int i = 1; i < argc; ++i) failed |= replay(argv[i], count);
  std::printf("replayed %d inputs\n", count);
  // A run that replayed nothing exits 1 even without a failure, so an empty corpus directory
  // cannot pass for a tested one.
  return failed != 0 || count == 0 ? 1 : 0;
}
