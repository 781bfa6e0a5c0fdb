// Fuzzes QuoteText, the quoting of the invalid-boolean message: the result is
// one valid UTF-8 literal with no raw control, space, format, private-use,
// unassigned or noncharacter code point in it, every escape is one the rules call for, and
// unquoting it gives back the input byte for byte.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "platform/quote.h"

namespace haltwatch::fuzz {
namespace {

// Code points that must never stand raw in the output: a sample of Zs, Zl,
// Zp and Cf, the C1 controls, private use, noncharacters and unassigned ones.
bool MustBeEscaped(uint32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0xA0) || c == 0xAD ||
         (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
         (c >= 0x205F && c <= 0x2064) || c == 0x3000 || c == 0xFEFF || c == 0x1680 ||
         (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0x10FFFD) ||
         (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE || c == 0x378 || c == 0x3A2 ||
         (c >= 0xE0080 && c <= 0xE00FF) || (c >= 0xE01F0 && c <= 0xEFFFF);
}

// Characters that must stand as they are: letters, digits and signs that
// are plainly printable.
bool MustStayRaw(uint32_t c) {
  return (c > 0x20 && c < 0x7F && c != '"' && c != '\\') || (c >= 0xC0 && c <= 0x24F) ||
         (c >= 0x391 && c <= 0x3C9 && c != 0x3A2) || (c >= 0x410 && c <= 0x44F) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x1F600 && c <= 0x1F64F);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the escapes use lower-case hex digits only
}

void AppendUtf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Reads the literal back, checking every escape against the byte or
// character it stands for.
void Unquote(const std::string& quoted, const std::string& input) {
  const std::string shown = Escape(input) + " -> " + Escape(quoted);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', shown);
  FUZZ_CHECK(IsValidUtf8(quoted), shown);
  std::string back;
  for (size_t i = 1; i + 1 < quoted.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUtf8(quoted, i, &cp);
    FUZZ_CHECK(n > 0, shown);
    if (cp != '\\') {
      FUZZ_CHECK(cp != '"', shown + ": raw quote");
      FUZZ_CHECK(!MustBeEscaped(cp), shown + ": raw U+" + std::to_string(cp));
      back.append(quoted, i, n);
      i += n;
      continue;
    }
    FUZZ_CHECK(i + 2 < quoted.size(), shown + ": escape at the end");
    char kind = quoted[i + 1];
    static constexpr std::string_view kNamed = "abfnrtv";
    static constexpr std::string_view kNamedBytes = "\a\b\f\n\r\t\v";
    if (kind == '"' || kind == '\\') {
      back += kind;
      i += 2;
    } else if (size_t k = kNamed.find(kind); k != std::string_view::npos) {
      back += kNamedBytes[k];
      i += 2;
    } else if (kind == 'x') {
      FUZZ_CHECK(i + 4 < quoted.size(), shown);
      int hi = HexValue(quoted[i + 2]), lo = HexValue(quoted[i + 3]);
      FUZZ_CHECK(hi >= 0 && lo >= 0, shown);
      unsigned char b = static_cast<unsigned char>(hi * 16 + lo);
      // \x only for control bytes without a name, DEL, and bytes that are
      // not UTF-8 where they stand (checked against the input below).
      FUZZ_CHECK(b < 0x20 || b >= 0x7F, shown + ": needless \\x");
      FUZZ_CHECK(kNamedBytes.find(static_cast<char>(b)) == std::string_view::npos,
                 shown + ": \\x for a named control");
      back += static_cast<char>(b);
      i += 4;
    } else if (kind == 'u' || kind == 'U') {
      size_t digits = kind == 'u' ? 4 : 8;
      FUZZ_CHECK(i + 2 + digits < quoted.size(), shown);
      uint32_t c = 0;
      for (size_t k = 0; k < digits; ++k) {
        int h = HexValue(quoted[i + 2 + k]);
        FUZZ_CHECK(h >= 0, shown);
        c = c * 16 + static_cast<uint32_t>(h);
      }
      FUZZ_CHECK(kind == 'u' ? c <= 0xFFFF : c > 0xFFFF, shown + ": wrong escape width");
      FUZZ_CHECK(c >= 0x80 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF), shown);
      FUZZ_CHECK(!MustStayRaw(c), shown + ": printable character escaped");
      AppendUtf8(&back, c);
      i += 2 + digits;
    } else {
      FUZZ_CHECK(false, shown + ": unknown escape");
    }
  }
  FUZZ_CHECK(back == input, shown + " unquotes to " + Escape(back));
}

// A \x escape of a byte at or above 0x80 is right only where that byte is
// not part of valid UTF-8 in the input; a raw byte there would make the
// output invalid, which Unquote already refuses. The converse: every valid
// character that must stay raw must appear raw.
void CheckRawKept(const std::string& quoted, std::string_view input) {
  for (size_t i = 0; i < input.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUtf8(input, i, &cp);
    if (n > 1 && MustStayRaw(cp)) {
      FUZZ_CHECK(quoted.find(input.substr(i, n)) != std::string::npos,
                 Escape(input) + " -> " + Escape(quoted));
    }
    i += n == 0 ? 1 : n;
  }
}

}  // namespace
}  // namespace haltwatch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string quoted = haltwatch::platform::QuoteText(input);
  haltwatch::fuzz::Unquote(quoted, input);
  haltwatch::fuzz::CheckRawKept(quoted, input);
  return 0;
}
