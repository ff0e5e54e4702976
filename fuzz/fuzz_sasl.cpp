// One AUTH exchange under arbitrary server lines. Input: one byte choosing
// the mechanism (and whether a binding is given), then the server's lines,
// separated by LF. Every result must be one of the defined ones, every
// response a NUL-terminated line without CR or LF, and nothing may leak.
#include <stdint.h>
#include <string.h>

#include <string_view>

#include "kivlib.h"
#include "pop3lib_sasl.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_line(const char *text) {
  check(text != nullptr);
  check(strpbrk(text, "\r\n") == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t live = slab_live_blocks();
  constexpr pop3lib_sasl_mech kMechs[] = {
      pop3lib_sasl_mech::scram_sha256_plus, pop3lib_sasl_mech::scram_sha256,
      pop3lib_sasl_mech::scram_sha1_plus,   pop3lib_sasl_mech::scram_sha1,
      pop3lib_sasl_mech::plain,             pop3lib_sasl_mech::login,
      pop3lib_sasl_mech::cram_md5,          pop3lib_sasl_mech::xoauth2,
      pop3lib_sasl_mech::oauthbearer};
  static const unsigned char binding[32] = {7, 7, 7};
  pop3lib_sasl_params p{};
  p.mech = kMechs[data[0] % (sizeof kMechs / sizeof kMechs[0])];
  p.user = "user";
  p.secret = "pencil";
  p.host = (data[0] & 0x80) != 0 ? "pop.example" : nullptr;
  p.port = 995;
  p.cb_type = (data[0] & 0x40) != 0 ? pop3lib_sasl_cb::tls_unique : pop3lib_sasl_cb::tls_exporter;
  p.cb_data = binding;
  p.cb_len = sizeof binding;
  pop3lib_sasl *sasl = pop3lib_sasl_start(p);
  check(sasl != nullptr);
  check_line(pop3lib_sasl_command(sasl));
  std::string_view in(reinterpret_cast<const char *>(data + 1), size - 1);
  while (!in.empty()) {
    const size_t end = in.find('\n');
    const std::string_view line = in.substr(0, end);
    in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
    pop3lib_sasl_result r = pop3lib_sasl_step(sasl, line);
    // A derivation takes at most the bound's slices.
    for (uint32_t slices = 0; r == pop3lib_sasl_result::derive; ++slices) {
      check(slices <= POP3LIB_SCRAM_MAX_ITERATIONS / kPop3libScramSlice);
      r = pop3lib_sasl_derive(sasl);
    }
    if (r == pop3lib_sasl_result::respond || r == pop3lib_sasl_result::token_refused) {
      check_line(pop3lib_sasl_response(sasl));
      continue;
    }
    check(r == pop3lib_sasl_result::done || r == pop3lib_sasl_result::refused ||
          r == pop3lib_sasl_result::bad_signature || r == pop3lib_sasl_result::protocol_error ||
          r == pop3lib_sasl_result::too_long || r == pop3lib_sasl_result::local_error ||
          r == pop3lib_sasl_result::too_costly);
    break;
  }
  pop3lib_sasl_free(sasl);
  pop3lib_sasl_shutdown();
  check(slab_live_blocks() == live);
  return 0;
}
