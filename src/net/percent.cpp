/*
 * Writes each byte as itself when `kept` accepts it, as '+' for a blank when asked, and otherwise
 * as '%' with two upper-case hex digits: byte 0x2F becomes "%2F".
 */
#include "net/percent.h"

namespace kelvora {

bool IsAsciiAlphanumeric(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string PercentEncode(std::string_view bytes, KeptByte kept, bool blankAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // A byte grows to at most three output bytes.
  out.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    if (kept(c)) {
      out += static_cast<char>(c);
    } else if (blankAsPlus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace kelvora
