// A trigger or action type described once: its name, description and
// example, and for each option its key, kind, default, help text, the text
// the reference shows as its default, the member it fills and whether it is
// required. Decoding, the
// reference's option lists, haltwatch-check's known keys and the defaults
// are all views of this one table.
#ifndef HALTWATCH_INTERNAL_DESCRIPTION_H_
#define HALTWATCH_INTERNAL_DESCRIPTION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/config.h"
#include "platform/error.h"
#include "platform/json.h"

namespace haltwatch::config {

// Marks an option that building refuses when it is absent or empty.
inline constexpr bool kRequired = true;

// One option of type T.
template <typename T>
struct Option {
  using Member = std::variant<std::string T::*, int64_t T::*, bool T::*>;
  using Value = std::variant<std::string_view, int64_t, bool>;  // of the member's kind

  std::string_view key;    // in the file; the reference's Name
  Member member;           // what it fills
  Value value;             // what the member holds when the key is absent
  std::string_view help;   // the reference's Descr
  std::string_view shown;  // the reference's Default, as it reads there
  bool required = false;   // kRequired (strings only): empty is missing
};

template <typename T>
struct Description {
  std::string_view name;
  std::string_view description;
  std::string_view example;
  std::vector<Option<T>> options;
  // Building's last step, given the decoder's result (or, where that is
  // fine, a required option's OptionMissingError): finishes the value (the
  // texts it prints, the programs it runs) or refuses it.
  platform::Error (*complete)(T& value, platform::Error decoded);
};

// The reference's Type of an option: "string", "int" or "bool".
template <typename T>
std::string KindOf(const Option<T>& o) {
  static constexpr const char* kKinds[] = {"string", "int", "bool"};
  return kKinds[o.member.index()];
}

// The reference's option list.
template <typename T>
std::vector<ConfigOption> OptionsOf(const Description<T>& d) {
  std::vector<ConfigOption> options;
  for (const Option<T>& o : d.options) {
    options.push_back({std::string(o.key), KindOf(o), std::string(o.help), std::string(o.shown)});
  }
  return options;
}

// The reader's fields for the options, bound to `value`'s members.
template <typename T>
std::vector<platform::Field> FieldsOf(const Description<T>& d, T& value) {
  std::vector<platform::Field> fields;
  for (const Option<T>& o : d.options) {
    if (auto* m = std::get_if<std::string T::*>(&o.member)) {
      fields.push_back(platform::StringField(o.key, &(value.*(*m))));
    } else if (auto* i = std::get_if<int64_t T::*>(&o.member)) {
      fields.push_back(platform::IntField(o.key, &(value.*(*i))));
    } else {
      fields.push_back(platform::BoolField(o.key, &(value.*std::get<bool T::*>(o.member))));
    }
    fields.back().required = o.required;
  }
  return fields;
}

// Sets every option's member to its default.
template <typename T>
void SetDefaults(const Description<T>& d, T& value) {
  for (const Option<T>& o : d.options) {
    if (auto* m = std::get_if<std::string T::*>(&o.member)) {
      value.*(*m) = std::string(std::get<std::string_view>(o.value));
    } else if (auto* i = std::get_if<int64_t T::*>(&o.member)) {
      value.*(*i) = std::get<int64_t>(o.value);
    } else {
      value.*std::get<bool T::*>(o.member) = std::get<bool>(o.value);
    }
  }
}

// The defaults, then the options text decoded over them: only the keys that
// are present change a member.
template <typename T>
platform::Error DecodeOptions(const Description<T>& d, std::string_view text, T& value) {
  SetDefaults(d, value);
  return platform::DecodeObject(text, FieldsOf(d, value));
}

// The OptionMissingError of the first required option left empty, absent
// and null included (their default is empty).
template <typename T>
platform::Error RequiredError(const Description<T>& d, T& value) {
  const std::string_view missing = platform::FirstMissing(FieldsOf(d, value));
  if (missing.empty()) return {};
  return OptionMissingError{std::string(missing)};
}

// A new T built from an options text: its options decoded over their
// defaults, then its description's complete step, given the decoder's result
// or, when that is fine, the required options' RequiredError.
template <typename T>
platform::Result<std::unique_ptr<T>> BuildFrom(std::string_view options) {
  auto value = std::make_unique<T>();
  platform::Error decoded = DecodeOptions(T::kDescription, options, *value);
  if (!decoded) decoded = RequiredError(T::kDescription, *value);
  if (platform::Error err = T::kDescription.complete(*value, std::move(decoded))) return err;
  return value;
}

// The OptionMissingError that names the option filling `member`.
template <typename T, typename M>
platform::Error MissingError(const Description<T>& d, M T::*member) {
  for (const Option<T>& o : d.options) {
    if (auto* m = std::get_if<M T::*>(&o.member); m != nullptr && *m == member) {
      return OptionMissingError{std::string(o.key)};
    }
  }
  return OptionMissingError{""};
}

// A type's Documenter operations, read off its description T::kDescription.
template <typename T, typename Base>
class Described : public Base {
 public:
  std::string GetDescription() const override { return std::string(T::kDescription.description); }
  std::string GetExample() const override { return std::string(T::kDescription.example); }
  std::string GetName() const override { return std::string(T::kDescription.name); }
  std::vector<ConfigOption> GetOptions() const override { return OptionsOf(T::kDescription); }
};

}  // namespace haltwatch::config

#endif  // HALTWATCH_INTERNAL_DESCRIPTION_H_
