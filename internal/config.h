// The records of the configuration file and what every trigger and action
// type shares to describe and check its options.
#ifndef HALTWATCH_INTERNAL_CONFIG_H_
#define HALTWATCH_INTERNAL_CONFIG_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace haltwatch::config {

// One action entry. Options stay raw JSON text until the action type reads
// them.
struct ActionConfig {
  std::string Type;
  std::string Options;
  int64_t Stage = 0;
};

// One trigger entry.
struct KillSwitchConfig {
  std::string Name;
  std::string Type;
  std::string Options;
  std::vector<ActionConfig> Actions;
};

// Describes one option of a type for the reference.
struct ConfigOption {
  std::string Name;
  std::string Type;
  std::string Description;
  std::string Default;
};

// The descriptive operations every trigger and action type offers. All of
// them return constants of the type.
class Documenter {
 public:
  virtual ~Documenter() = default;
  virtual std::string GetDescription() const = 0;
  virtual std::string GetExample() const = 0;
  virtual std::string GetName() const = 0;
  virtual std::vector<ConfigOption> GetOptions() const = 0;
};

// The error a type returns when one of its options is absent, empty or
// cannot be decoded.
struct OptionMissingError {
  std::string OptionName;

  std::string Error() const {
    return "Error during config parsing: option " + OptionName + " could not be parsed.";
  }
  operator platform::Error() const { return platform::Error(Error()); }  // NOLINT
};

// What a registry returns when it holds no type called `type`; `registry` is
// "Action" or "Trigger". The type is put in unchanged, empty included.
platform::Error TypeNotFoundError(std::string_view registry, std::string_view type);

// The keys of an action entry and of a trigger entry, bound to the record;
// "options" is required: no type builds from an empty text.
std::vector<platform::Field> ActionFields(ActionConfig& a);
std::vector<platform::Field> TriggerFields(KillSwitchConfig& k);

// Decodes the whole configuration file.
platform::Result<std::vector<KillSwitchConfig>> DecodeConfig(std::string_view text);

}  // namespace haltwatch::config

#endif  // HALTWATCH_INTERNAL_CONFIG_H_
