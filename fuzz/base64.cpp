// Fuzzes the Base64 codec: encoding then decoding gives the bytes back, and text that decodes is
// canonical, so it encodes back to itself. The decoder that reuses a buffer must agree with the
// one that returns a new string, whatever the buffer held before.
#include "fuzz_support.hpp"
#include "util/base64.hpp"

using namespace lumaforge;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);

  const std::string encoded = base64_encode(input);
  check(encoded.size() == (size + 2) / 3 * 4, "wrong encoded length");
  const auto decoded_back = base64_decode_strict(encoded);
  check(decoded_back && *decoded_back == input, "decode(encode(x)) != x");
  std::string appended = "prefix";
  base64_encode_append(appended, input);
  check(appended == "prefix" + encoded, "appending encodes differently");

  const auto decoded = base64_decode_strict(input);
  std::string reused(size % 7 * 1000, 'z');  // a buffer with stale content and capacity
  const bool reused_ok = base64_decode_strict(input, reused);
  check(reused_ok == decoded.has_value(), "the two decoders disagree about validity");
  if (decoded) {
    check(reused == *decoded, "the two decoders give different bytes");
    check(base64_encode(*decoded) == input, "accepted text that is not canonical");
  }
  return 0;
}
