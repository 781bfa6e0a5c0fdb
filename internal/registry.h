// What the two registries (action types, trigger types) share: a type's
// prototype, the one way a described type is built, and the registry itself,
// which finds a type by its name.
#ifndef HALTWATCH_INTERNAL_REGISTRY_H_
#define HALTWATCH_INTERNAL_REGISTRY_H_

#include <memory>
#include <string_view>
#include <vector>

#include "internal/config.h"
#include "internal/description.h"
#include "platform/error.h"
#include "platform/json.h"

namespace haltwatch::config {

// A registered type as the registry lists it: the interface Base (Action,
// Trigger), built from an entry of kind Config, and its reference.
template <typename Base, typename Config>
class Prototype : public Base, public Documenter {
 public:
  using Built = Base;
  using Entry = Config;

  // The option keys, bound to this value's fields: building decodes with
  // this list, and haltwatch-check knows a key exactly when it is in it.
  virtual std::vector<platform::Field> OptionFields() = 0;

 protected:
  // Building's step after the options: what the entry holds beside them.
  platform::Error Adopt(const Config&) { return {}; }
};

// A type described once, by T::kDescription, and built one way (Build):
// config::BuildFrom, then Proto::Adopt. Proto is a Prototype or a class
// derived from one.
template <typename T, typename Proto>
class DescribedType : public Described<T, Proto> {
 public:
  using Built = typename Proto::Built;
  using Entry = typename Proto::Entry;

  platform::Result<std::unique_ptr<Built>> Create(const Entry& entry) const override {
    return Build(entry);
  }
  static platform::Result<std::unique_ptr<Built>> Build(const Entry& entry) {
    auto made = BuildFrom<T>(entry.Options);
    if (!made.ok()) return made.error();
    std::unique_ptr<T> t = std::move(made).value();
    if (platform::Error err = t->Adopt(entry)) return err;
    return std::unique_ptr<Built>(std::move(t));
  }
  std::vector<platform::Field> OptionFields() override {
    return FieldsOf(T::kDescription, static_cast<T&>(*this));
  }
};

// The types of one registry, in registry order: each found by its name and
// built without a prototype.
template <typename Proto>
class Registry {
 public:
  using Built = typename Proto::Built;
  using Entry = typename Proto::Entry;

  // `kind` names the registry in its errors: "Action" or "Trigger".
  template <typename... Ts>
  static Registry Of(std::string_view kind) {
    return Registry(kind, {TypeOf<Ts>()...});
  }

  // A fresh list of prototypes.
  std::vector<std::unique_ptr<Proto>> Prototypes() const {
    std::vector<std::unique_ptr<Proto>> all;
    for (const Type& t : types_) all.push_back(t.prototype());
    return all;
  }
  std::vector<std::unique_ptr<Documenter>> Documenters() const {
    std::vector<std::unique_ptr<Documenter>> docs;
    for (const Type& t : types_) docs.push_back(t.prototype());
    return docs;
  }

  // Builds one entry by its type name (the first type of that name).
  platform::Result<std::unique_ptr<Built>> Build(const Entry& entry) const {
    for (const Type& t : types_) {
      if (t.name == entry.Type) return t.build(entry);
    }
    return TypeNotFoundError(kind_, entry.Type);
  }

 private:
  struct Type {
    std::string_view name;
    platform::Result<std::unique_ptr<Built>> (*build)(const Entry&);
    std::unique_ptr<Proto> (*prototype)();
  };

  template <typename T>
  static Type TypeOf() {
    return {T::kDescription.name, &T::Build,
            []() -> std::unique_ptr<Proto> { return std::make_unique<T>(); }};
  }

  Registry(std::string_view kind, std::vector<Type> types)
      : kind_(kind), types_(std::move(types)) {}

  std::string_view kind_;
  std::vector<Type> types_;
};

}  // namespace haltwatch::config

#endif  // HALTWATCH_INTERNAL_REGISTRY_H_
