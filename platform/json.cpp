#include "platform/json.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>

namespace haltwatch::platform {
namespace {

constexpr std::string_view kWholeNumber = "a whole number in the signed 64-bit range";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsStringSpecial(char c) {
  return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first quote, backslash or control byte in [p, end), or end. Strings are
// the bulk of a configuration, so this looks at sixteen or eight bytes per
// step.
const char* FindStringSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned x <= 0x1F  <=>  min(x, 0x1F) == x.
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(x, below), x));
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    const uint64_t quote = x ^ (kOnes * '"');
    const uint64_t backslash = x ^ (kOnes * '\\');
    // A byte's high bit ends up set when it is zero after the xor (or below
    // 0x20 for the control test); borrows only run upwards from a true hit,
    // so the lowest set bit is exact.
    const uint64_t hits = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                           ((x - kOnes * 0x20) & ~x)) &
                          kHigh;
    if (hits != 0) return p + (__builtin_ctzll(hits) >> 3);
    p += 8;
  }
#endif
  while (p < end && !IsStringSpecial(*p)) ++p;
  return p;
}

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out->append(b, 2);
  } else if (cp < 0x10000) {
    const char b[] = {static_cast<char>(0xE0 | (cp >> 12)),
                      static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                      static_cast<char>(0x80 | (cp & 0x3F))};
    out->append(b, 3);
  } else {
    const char b[] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out->append(b, 4);
  }
}

// One unit of `s` at `*i` for comparing keys ignoring case: ASCII letters
// lower-cased, and the two non-ASCII letters that fold to ASCII (U+017F long
// s, U+212A Kelvin sign) as their ASCII letter. Other bytes stand for
// themselves.
int FoldNext(std::string_view s, size_t* i) {
  const auto c = static_cast<unsigned char>(s[*i]);
  if (c < 0x80) {
    ++*i;
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  }
  if (c == 0xC5 && s.size() - *i >= 2 && static_cast<unsigned char>(s[*i + 1]) == 0xBF) {
    *i += 2;
    return 's';
  }
  if (c == 0xE2 && s.size() - *i >= 3 && static_cast<unsigned char>(s[*i + 1]) == 0x84 &&
      static_cast<unsigned char>(s[*i + 2]) == 0xAA) {
    *i += 3;
    return 'k';
  }
  ++*i;
  return c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (FoldNext(a, &i) != FoldNext(b, &j)) return false;
  }
  return i == a.size() && j == b.size();
}

// An optional minus and digits (already checked) as a signed 64-bit number.
bool ParseWhole(const char* p, const char* end, int64_t* out) {
  const bool negative = *p == '-';
  if (negative) ++p;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (; p < end; ++p) {
    const auto d = static_cast<uint64_t>(*p - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Reads one text in a single pass. The record levels a schema declares are
// walked by ReadObject/ReadRecordArray (as deep as the schema, no deeper);
// every other value goes through SkipValue, which keeps its own stack so
// that deep nesting in the input never deepens the call stack.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Error DecodeObject(const std::vector<Field>& fields) {
    return Top('{', "an object", [&] { return ReadObject(fields); });
  }

  // Lists the members of an object (or none for null) without binding them.
  Error ListMembers(std::vector<Member>* members) {
    return Top('{', "an object", [&] { return ReadMembers(members); });
  }

  // Lists the elements of an array (or none for null) as their exact texts.
  Error ListElements(std::vector<std::string_view>* elements) {
    return Top('[', "an array", [&] { return ReadElements(elements); });
  }

  Error DecodeArray(const Field& array) {
    return Top(
        '[', "an array", [&] { return ReadRecordArray(array); }, [&] { array.clear(); });
  }

 private:
  // The whole text is one value opening with `open` (read by `read`) or null
  // (then `on_null`); anything else is a type error naming `kind`.
  template <typename Read, typename OnNull = void (*)()>
  Error Top(
      char open, const char* kind, Read read, OnNull on_null = [] {}) {
    SkipWhitespace();
    bool ok;
    if (p_ == end_) {
      ok = EndError();
    } else if (*p_ == open) {
      ok = read();
    } else if (*p_ == 'n') {
      ok = ScanLiteral("null");
      if (ok) on_null();
    } else {
      ok = Mismatch(kind);
    }
    return Finish(ok);
  }

  struct PathStep {
    bool is_index;
    size_t index;
    std::string_view key;
  };

  Error Finish(bool ok) {
    if (ok) {
      SkipWhitespace();
      if (p_ != end_) ok = SyntaxError("end of input");
    }
    if (!ok) return Error(std::move(syntax_error_));
    if (has_type_error_) return Error(std::move(type_error_));
    return {};
  }

  void SkipWhitespace() {
    while (p_ != end_ && IsWhitespace(*p_)) ++p_;
  }

  // Line and column (1-based, bytes) of `at`; counted only when an error is
  // reported.
  std::string Position(const char* at) const {
    size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < at; ++q) {
      q = static_cast<const char*>(std::memchr(q, '\n', static_cast<size_t>(at - q)));
      if (q == nullptr) break;
      ++line;
      line_start = q + 1;
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1);
  }

  bool EndError() {
    syntax_error_ = "syntax error at " + Position(end_) + ": unexpected end of input";
    return false;
  }

  // Reports the byte at p_ (or the end of input) as not what was expected.
  bool SyntaxError(std::string_view expected) {
    if (p_ == end_) return EndError();
    const auto c = static_cast<unsigned char>(*p_);
    char shown[8];
    if (c >= 0x20 && c < 0x7F) {
      shown[0] = static_cast<char>(c);
      shown[1] = '\0';
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      shown[0] = '\\';
      shown[1] = 'x';
      shown[2] = kHex[c >> 4];
      shown[3] = kHex[c & 0xF];
      shown[4] = '\0';
    }
    syntax_error_ = "syntax error at " + Position(p_) + ": unexpected '" + shown + "', expected ";
    syntax_error_ += expected;
    return false;
  }

  // Remembers a type error for the value in [start, p_) unless an earlier one
  // was met.
  void TypeError(std::string_view expected, const char* start) {
    if (has_type_error_) return;
    has_type_error_ = true;
    type_error_ = "type error at $";
    for (const PathStep& step : path_) {
      if (step.is_index) {
        type_error_ += '[';
        type_error_ += std::to_string(step.index);
        type_error_ += ']';
      } else {
        type_error_ += '.';
        type_error_ += step.key;
      }
    }
    type_error_ += ": expected ";
    type_error_ += expected;
    type_error_ += ", found JSON ";
    switch (*start) {
      case '{':
        type_error_ += "object";
        break;
      case '[':
        type_error_ += "array";
        break;
      case '"':
        type_error_ += "string";
        break;
      case 't':
        type_error_ += "true";
        break;
      case 'f':
        type_error_ += "false";
        break;
      default:
        type_error_ += "number ";
        type_error_.append(start, static_cast<size_t>(p_ - start));
    }
  }

  // Skips a value of the wrong kind for its field, keeping it for the type
  // error. A value that is not valid is a syntax error instead.
  bool Mismatch(std::string_view expected, std::string_view expected_value = "a value") {
    const char* start = p_;
    if (!SkipValue(expected_value)) return false;
    TypeError(expected, start);
    return true;
  }

  // p_ is at the literal's first byte.
  bool ScanLiteral(std::string_view literal) {
    if (static_cast<size_t>(end_ - p_) >= literal.size() &&
        std::memcmp(p_, literal.data(), literal.size()) == 0) {
      p_ += literal.size();
      return true;
    }
    for (char c : literal) {
      if (p_ == end_ || *p_ != c) {
        return SyntaxError(literal == "true"    ? "'true'"
                           : literal == "false" ? "'false'"
                                                : "'null'");
      }
      ++p_;
    }
    return true;
  }

  // p_ is at a minus or a digit. *whole tells whether the number has neither
  // fraction nor exponent. Any size is valid.
  bool ScanNumber(bool* whole) {
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return SyntaxError("a digit");
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    *whole = true;
    if (p_ != end_ && *p_ == '.') {
      *whole = false;
      ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return SyntaxError("a digit");
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      *whole = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return SyntaxError("a digit");
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    return true;
  }

  // Four hex digits after "\u".
  bool ScanHex4(uint32_t* out) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      const int h = p_ == end_ ? -1 : HexValue(*p_);
      if (h < 0) return SyntaxError("a hex digit");
      v = v << 4 | static_cast<uint32_t>(h);
    }
    *out = v;
    return true;
  }

  // A low surrogate escape right at p_, consumed if present.
  bool TakeLowSurrogate(uint32_t* low) {
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
    uint32_t v = 0;
    for (int i = 2; i < 6; ++i) {
      const int h = HexValue(p_[i]);
      if (h < 0) return false;
      v = v << 4 | static_cast<uint32_t>(h);
    }
    if (v < 0xDC00 || v > 0xDFFF) return false;
    *low = v;
    p_ += 6;
    return true;
  }

  // p_ is at the opening quote. Decodes into *out when out is not null,
  // appending runs between escapes; bytes that are not UTF-8 pass through.
  bool ScanString(std::string* out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      p_ = FindStringSpecial(p_, end_);
      if (out != nullptr) out->append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return EndError();
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\')
        return SyntaxError("a string character (control characters must be escaped)");
      ++p_;
      if (p_ == end_) return EndError();
      char decoded;
      switch (*p_) {
        case '"':
        case '\\':
        case '/':
          decoded = *p_;
          break;
        case 'b':
          decoded = '\b';
          break;
        case 'f':
          decoded = '\f';
          break;
        case 'n':
          decoded = '\n';
          break;
        case 'r':
          decoded = '\r';
          break;
        case 't':
          decoded = '\t';
          break;
        case 'u': {
          ++p_;
          uint32_t cp = 0;
          if (!ScanHex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            cp = TakeLowSurrogate(&low) ? 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00) : 0xFFFD;
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          if (out != nullptr) AppendUtf8(out, cp);
          continue;
        }
        default:
          return SyntaxError("an escape character");
      }
      if (out != nullptr) out->push_back(decoded);
      ++p_;
    }
  }

  // p_ is at a key's opening quote. A key without escapes is viewed in
  // place; one with escapes is decoded into *buffer.
  bool ReadKey(std::string_view* key, std::string* buffer) {
    const char* start = p_ + 1;
    const char* q = FindStringSpecial(start, end_);
    if (q != end_ && *q == '"') {
      *key = std::string_view(start, static_cast<size_t>(q - start));
      p_ = q + 1;
      return true;
    }
    buffer->clear();
    if (!ScanString(buffer)) return false;
    *key = *buffer;
    return true;
  }

  // Expects a key and its colon at p_, and leaves p_ at the value.
  bool SkipKey(std::string_view expected) {
    if (p_ == end_ || *p_ != '"') return SyntaxError(expected);
    if (!ScanString(nullptr)) return false;
    SkipWhitespace();
    if (p_ == end_ || *p_ != ':') return SyntaxError("':'");
    ++p_;
    SkipWhitespace();
    return true;
  }

  // p_ is at a container's opening byte: passes over it and, when the
  // container is empty, over its `close` too; whether it was empty.
  bool OpenEmpty(char close) {
    ++p_;
    SkipWhitespace();
    if (p_ == end_ || *p_ != close) return false;
    ++p_;
    return true;
  }

  // Validates and passes over one value of any kind without recursion.
  // `expected` words what may start the value.
  bool SkipValue(std::string_view expected = "a value") {
    stack_.clear();
    for (;;) {
      if (p_ == end_) return EndError();
      switch (*p_) {
        case '{':
          if (OpenEmpty('}')) break;
          if (!SkipKey("a string key or '}'")) return false;
          stack_.push_back('}');
          expected = "a value";
          continue;
        case '[':
          if (OpenEmpty(']')) break;
          stack_.push_back(']');
          expected = "a value or ']'";
          continue;
        case '"':
          if (!ScanString(nullptr)) return false;
          break;
        case 't':
          if (!ScanLiteral("true")) return false;
          break;
        case 'f':
          if (!ScanLiteral("false")) return false;
          break;
        case 'n':
          if (!ScanLiteral("null")) return false;
          break;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
          bool whole = false;
          if (!ScanNumber(&whole)) return false;
          break;
        }
        default:
          return SyntaxError(expected);
      }
      // A value ended: close the containers it completes, then move to the
      // next element or member.
      for (;;) {
        if (stack_.empty()) return true;
        SkipWhitespace();
        if (p_ == end_) return EndError();
        const char close = stack_.back();
        if (*p_ == close) {
          ++p_;
          stack_.pop_back();
          continue;
        }
        if (*p_ != ',') return SyntaxError(close == ']' ? "',' or ']'" : "',' or '}'");
        ++p_;
        SkipWhitespace();
        if (close == '}' && !SkipKey("a string key")) return false;
        expected = "a value";
        break;
      }
    }
  }

  // p_ is at a value (whitespace skipped) for field `f`.
  bool ReadField(const Field& f) {
    if (p_ == end_) return EndError();
    const char c = *p_;
    if (c == 'n') {
      if (!ScanLiteral("null")) return false;
      if (f.kind == Field::Kind::kRaw) *static_cast<std::string*>(f.out) = "null";
      if (f.kind == Field::Kind::kRecordArray) f.clear();
      return true;
    }
    switch (f.kind) {
      case Field::Kind::kString:
        if (c != '"') return Mismatch("a string");
        static_cast<std::string*>(f.out)->clear();
        return ScanString(static_cast<std::string*>(f.out));
      case Field::Kind::kInt: {
        if (c != '-' && !IsDigit(c)) return Mismatch(kWholeNumber);
        const char* start = p_;
        bool whole = false;
        if (!ScanNumber(&whole)) return false;
        int64_t v = 0;
        if (whole && ParseWhole(start, p_, &v)) {
          *static_cast<int64_t*>(f.out) = v;
        } else {
          TypeError(kWholeNumber, start);
        }
        return true;
      }
      case Field::Kind::kBool:
        if (c == 't') {
          if (!ScanLiteral("true")) return false;
          *static_cast<bool*>(f.out) = true;
          return true;
        }
        if (c == 'f') {
          if (!ScanLiteral("false")) return false;
          *static_cast<bool*>(f.out) = false;
          return true;
        }
        return Mismatch("true or false");
      case Field::Kind::kRaw: {
        const char* start = p_;
        if (!SkipValue()) return false;
        static_cast<std::string*>(f.out)->assign(start, static_cast<size_t>(p_ - start));
        return true;
      }
      case Field::Kind::kRecordArray:
        if (c != '[') return Mismatch("an array");
        return ReadRecordArray(f);
      case Field::Kind::kRecord:
        if (c != '{') return Mismatch("an object");
        return ReadObject(f.append());
    }
    return Mismatch("a value");
  }

  // After a member or an element: passes over the ',' before the next one
  // (*more) or the `close` that ends the container.
  bool Next(char close, bool* more) {
    SkipWhitespace();
    if (p_ == end_) return EndError();
    *more = *p_ != close;
    if (!*more) {
      ++p_;
      return true;
    }
    if (*p_ != ',') return SyntaxError(close == ']' ? "',' or ']'" : "',' or '}'");
    ++p_;
    SkipWhitespace();
    return true;
  }

  // p_ is at '{'. The one loop over an object's members: for each, with p_
  // at its value, on_member(key, written) reads the value; `key` has its
  // escapes decoded, `written` is the bytes between its quotes.
  template <typename OnMember>
  bool ReadObjectWith(OnMember on_member) {
    if (OpenEmpty('}')) return true;
    std::string key_buffer;
    std::string_view expected = "a string key or '}'";
    for (bool more = true; more; expected = "a string key") {
      if (p_ == end_ || *p_ != '"') return SyntaxError(expected);
      const char* written = p_ + 1;
      std::string_view key;
      if (!ReadKey(&key, &key_buffer)) return false;
      const std::string_view written_key(written, static_cast<size_t>(p_ - 1 - written));
      SkipWhitespace();
      if (p_ == end_ || *p_ != ':') return SyntaxError("':'");
      ++p_;
      SkipWhitespace();
      if (!on_member(key, written_key) || !Next('}', &more)) return false;
    }
    return true;
  }

  // p_ is at '{'.
  bool ReadObject(const std::vector<Field>& fields) {
    return ReadObjectWith([&](std::string_view key, std::string_view) {
      const Field* f = MatchField(fields, key);
      if (f == nullptr) return SkipValue();
      path_.push_back({false, 0, key});
      if (!ReadField(*f)) return false;
      path_.pop_back();
      return true;
    });
  }

  // p_ is at '{'.
  bool ReadMembers(std::vector<Member>* members) {
    return ReadObjectWith([&](std::string_view key, std::string_view written) {
      const char* value = p_;
      if (!SkipValue()) return false;
      members->push_back(
          {std::string(key), written, std::string_view(value, static_cast<size_t>(p_ - value))});
      return true;
    });
  }

  // p_ is at '['.
  bool ReadElements(std::vector<std::string_view>* elements) {
    if (OpenEmpty(']')) return true;
    for (bool first = true, more = true; more; first = false) {
      const char* value = p_;
      if (!SkipValue(first ? "a value or ']'" : "a value")) return false;
      elements->emplace_back(value, static_cast<size_t>(p_ - value));
      if (!Next(']', &more)) return false;
    }
    return true;
  }

  // p_ is at '['. Elements are records: an object fills a new one, null
  // appends an empty one.
  bool ReadRecordArray(const Field& f) {
    f.clear();
    if (OpenEmpty(']')) return true;
    path_.push_back({true, 0, {}});
    bool more = true;
    for (size_t i = 0; more; ++i) {
      path_.back().index = i;
      if (p_ == end_) return EndError();
      if (*p_ == '{') {
        if (!ReadObject(f.append())) return false;
      } else if (*p_ == 'n') {
        if (!ScanLiteral("null")) return false;
        f.append();
      } else if (!Mismatch("an object", i == 0 ? "a value or ']'" : "a value")) {
        return false;
      }
      if (!Next(']', &more)) return false;
    }
    path_.pop_back();
    return true;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  std::string syntax_error_;
  std::string type_error_;
  bool has_type_error_ = false;
  std::vector<PathStep> path_;
  std::string stack_;  // the closing brackets SkipValue still expects
};

}  // namespace

const Field* MatchField(const std::vector<Field>& fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.key == key) return &f;
  }
  for (const Field& f : fields) {
    if (EqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

std::string_view FirstMissing(const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    const bool text = f.kind == Field::Kind::kString || f.kind == Field::Kind::kRaw;
    if (f.required && text && static_cast<const std::string*>(f.out)->empty()) return f.key;
  }
  return {};
}

std::string FoldKey(std::string_view key) {
  std::string folded;
  for (size_t i = 0; i < key.size();) folded.push_back(static_cast<char>(FoldNext(key, &i)));
  return folded;
}

Result<std::vector<Member>> ObjectMembers(std::string_view text) {
  std::vector<Member> members;
  if (Error err = Reader(text).ListMembers(&members)) return err;
  return members;
}

Result<std::vector<std::string_view>> ArrayElements(std::string_view text) {
  std::vector<std::string_view> elements;
  if (Error err = Reader(text).ListElements(&elements)) return err;
  return elements;
}

Error DecodeObject(std::string_view text, const std::vector<Field>& fields) {
  return Reader(text).DecodeObject(fields);
}

Error DecodeArray(std::string_view text, const Field& array) {
  return Reader(text).DecodeArray(array);
}

}  // namespace haltwatch::platform
