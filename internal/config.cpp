/*
 * Binds the JSON keys of trigger and action entries to their records and decodes the whole file
 * through those bindings: DecodeConfig gives the array reader TriggerFields for each entry, and
 * TriggerFields passes on ActionFields for the nested actions.
 */
#include "internal/config.h"

#include "platform/json.h"

namespace haltwatch::config {

platform::Error TypeNotFoundError(std::string_view registry, std::string_view type) {
  std::string text = "Error parsing config: ";
  text.append(registry).append(" with type ").append(type).append(" does not exists");
  return platform::Error(std::move(text));
}

std::vector<platform::Field> ActionFields(ActionConfig& a) {
  return {platform::StringField("type", &a.Type),
          platform::Required(platform::RawField("options", &a.Options)),
          platform::IntField("stage", &a.Stage)};
}

std::vector<platform::Field> TriggerFields(KillSwitchConfig& k) {
  // Required does not make DecodeConfig fail: an entry without options decodes with empty text,
  // and platform::FirstMissing over these fields reports it afterwards.
  return {platform::StringField("name", &k.Name), platform::StringField("type", &k.Type),
          platform::Required(platform::RawField("options", &k.Options)),
          platform::ArrayField<ActionConfig>("actions", &k.Actions, ActionFields)};
}

platform::Result<std::vector<KillSwitchConfig>> DecodeConfig(std::string_view text) {
  std::vector<KillSwitchConfig> entries;
  if (platform::Error err = platform::DecodeArray(
          text, platform::ArrayField<KillSwitchConfig>("", &entries, TriggerFields))) {
    return err;
  }
  return entries;
}

}  // namespace haltwatch::config
