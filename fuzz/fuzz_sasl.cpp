// One AUTH exchange under arbitrary server lines. Input: one byte, then the
// server's lines, separated by LF. The byte's low four bits choose the
// mechanism (modulo nine, in kMechs' order), bit 0x40 binds to tls-unique
// instead of tls-exporter and bit 0x80 gives OAUTHBEARER a host; bits 0x30
// are unused. The client nonce is RFC 5802's, so that a seed can carry a
// whole SCRAM exchange. Every result must be one of the defined ones, every
// response a NUL-terminated line without CR or LF, and nothing may leak.
#include <stdint.h>
#include <string.h>

#include <string_view>

#include "armed_entropy.h"
#include "fuzz_sasl_trace.h"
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

void sasl_fuzz_one(const uint8_t *data, size_t size, sasl_fuzz_trace *trace) {
  if (size == 0) return;
  const size_t live = slab_live_blocks();
  constexpr pop3lib_sasl_mech kMechs[] = {
      pop3lib_sasl_mech::scram_sha256_plus, pop3lib_sasl_mech::scram_sha256,
      pop3lib_sasl_mech::scram_sha1_plus,   pop3lib_sasl_mech::scram_sha1,
      pop3lib_sasl_mech::plain,             pop3lib_sasl_mech::login,
      pop3lib_sasl_mech::cram_md5,          pop3lib_sasl_mech::xoauth2,
      pop3lib_sasl_mech::oauthbearer};
  static const unsigned char binding[32] = {7, 7, 7};
  pop3lib_sasl_params p{};
  p.mech = kMechs[(data[0] & 0x0f) % (sizeof kMechs / sizeof kMechs[0])];
  p.user = "user";
  p.secret = "pencil";
  p.host = (data[0] & 0x80) != 0 ? "pop.example" : nullptr;
  p.port = 995;
  p.cb_type = (data[0] & 0x40) != 0 ? pop3lib_sasl_cb::tls_unique : pop3lib_sasl_cb::tls_exporter;
  p.cb_data = binding;
  p.cb_len = sizeof binding;
  static const std::string nonce = unb64(kScramNonce);
  arm_entropy(nonce);
  pop3lib_sasl *sasl = pop3lib_sasl_start(p);
  disarm_entropy();
  check(sasl != nullptr);
  const char *command = pop3lib_sasl_command(sasl);
  check_line(command);
  if (trace != nullptr) {
    trace->mech = p.mech;
    trace->command = command;
  }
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
    if (trace != nullptr) trace->results.push_back(r);
    if (r == pop3lib_sasl_result::respond || r == pop3lib_sasl_result::token_refused) {
      check_line(pop3lib_sasl_response(sasl));
      if (trace != nullptr) trace->responses.push_back(pop3lib_sasl_response(sasl));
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
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  sasl_fuzz_one(data, size, nullptr);
  return 0;
}
