// A strict RFC 8259 reader that decodes JSON text straight into records.
//
// A record declares its keys once as Fields bound to its members; the reader
// fills them in document order (a key given twice keeps its later value),
// matching a key exactly first and then ignoring case. Unknown keys are
// skipped. null leaves a field as it is, except that a raw field stores the
// text `null` and an array field becomes empty.
//
// Errors are one line each:
//   syntax error at line L, column C: unexpected 'X', expected Y
//   syntax error at line L, column C: unexpected end of input
//   type error at $[1].actions[0].stage: expected T, found JSON K
// Any syntax error wins over type errors; otherwise the first type error is
// reported after the whole text was read. On error the records may be partly
// filled and must be discarded.
#ifndef HALTWATCH_PLATFORM_JSON_H_
#define HALTWATCH_PLATFORM_JSON_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace haltwatch::platform {

// One key of an object bound to where its value goes.
struct Field {
  enum class Kind { kString, kInt, kBool, kRaw, kRecordArray, kRecord };

  std::string_view key;
  Kind kind;
  void* out = nullptr;  // std::string*, int64_t* or bool* for the scalar kinds
  // kRecordArray: empties the array, and appends a new element and returns
  // the fields of that element. kRecord: append only, giving the fields of
  // the nested record.
  std::function<void()> clear;
  std::function<std::vector<Field>()> append;
  // Building refuses the record when this string or raw field is left
  // empty (absent, or ""); the reader itself does not mind.
  bool required = false;
};

// `f`, marked required.
inline Field Required(Field f) {
  f.required = true;
  return f;
}

// A JSON string, escapes decoded.
inline Field StringField(std::string_view key, std::string* out) {
  return Field{key, Field::Kind::kString, out, {}, {}};
}
// A whole number in the signed 64-bit range: no fraction, no exponent.
inline Field IntField(std::string_view key, int64_t* out) {
  return Field{key, Field::Kind::kInt, out, {}, {}};
}
// JSON true or false.
inline Field BoolField(std::string_view key, bool* out) {
  return Field{key, Field::Kind::kBool, out, {}, {}};
}
// Any value, kept as its exact text from first to last byte.
inline Field RawField(std::string_view key, std::string* out) {
  return Field{key, Field::Kind::kRaw, out, {}, {}};
}

// Gives the fields of one record of type T.
template <typename T>
using FieldsOf = std::function<std::vector<Field>(T&)>;

// An array whose elements are records (objects, or null for an empty record).
template <typename T>
Field ArrayField(std::string_view key, std::vector<T>* out, FieldsOf<T> fields) {
  return Field{key, Field::Kind::kRecordArray, nullptr, [out] { out->clear(); },
               [out, fields] {
                 out->emplace_back();
                 return fields(out->back());
               }};
}

// An object whose keys fill the nested record *out; null leaves it as it is.
template <typename T>
Field RecordField(std::string_view key, T* out, FieldsOf<T> fields) {
  return Field{key, Field::Kind::kRecord, nullptr, {}, [out, fields] { return fields(*out); }};
}

// The field the reader fills from `key` (escapes decoded): an exact match
// first, then one equal ignoring case (ASCII letters, and U+017F and U+212A
// as s and k). nullptr for a key the reader skips.
const Field* MatchField(const std::vector<Field>& fields, std::string_view key);

// The key of the first required field that is left empty once decoded, or
// "" when there is none.
std::string_view FirstMissing(const std::vector<Field>& fields);

// `key` as MatchField compares it ignoring case, one byte per letter.
std::string FoldKey(std::string_view key);

// One member of an object, as written.
struct Member {
  std::string key;           // escapes decoded: what MatchField is given
  std::string_view written;  // the bytes between the key's quotes
  std::string_view value;    // the value's exact text
};

// The members of the object in `text` in document order, a key given twice
// listed twice; null gives none. Errors as DecodeObject's.
Result<std::vector<Member>> ObjectMembers(std::string_view text);

// The elements of the array in `text`, each as its exact text; null gives
// none.
Result<std::vector<std::string_view>> ArrayElements(std::string_view text);

// Decodes `text`, which must hold one object (or null, which changes
// nothing), into `fields`.
Error DecodeObject(std::string_view text, const std::vector<Field>& fields);

// Decodes `text`, which must hold one array of records (or null, which gives
// an empty list), into the `array` field's destination. The field's key is
// not used.
Error DecodeArray(std::string_view text, const Field& array);

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_JSON_H_
