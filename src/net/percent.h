#pragma once
// Percent-encoding of bytes for addresses, queries and forms: one encoder, each
// caller saying which bytes stand as they are.
#include <string>
#include <string_view>

namespace kelvora {

// Which bytes of an encoded text stand as they are (every other one becomes %XX).
using KeptByte = bool (*)(unsigned char c);

// `bytes` with every byte that `kept` refuses written as %XX (upper-case hex);
// with `blankAsPlus`, a blank becomes "+" as HTML forms send it.
std::string PercentEncode(std::string_view bytes, KeptByte kept, bool blankAsPlus = false);

// The ASCII letters and digits.
bool IsAsciiAlphanumeric(unsigned char c);

}  // namespace kelvora
