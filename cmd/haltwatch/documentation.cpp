/*
 * Renders the trigger and action registries as one Markdown text, with a single helper appending
 * both sections to the same string so that their entries share one layout.
 */
#include "cmd/haltwatch/documentation.h"

#include <memory>
#include <vector>

#include "actions/actions.h"
#include "triggers/triggers.h"

namespace haltwatch {
namespace {

void writeOptions(std::string& result,
                  const std::vector<std::unique_ptr<config::Documenter>>& documenters) {
  for (const auto& d : documenters) {
    // The two spaces before the line end are a Markdown line break, which keeps "Values:" on its
    // own line. A type without options still gets this heading.
    result += "\n### " + d->GetName() + "\nDescription: " + d->GetDescription() + "  \nValues:\n";
    // The blank lines follow every option, not every type.
    for (const config::ConfigOption& o : d->GetOptions()) {
      result += "- Name: **" + o.Name + "**\n\t- Type: " + o.Type +
                "\n\t- Descr: " + o.Description + "\n\t- Default: " + o.Default + "\n";
      result += "\n\n";
    }
  }
}

}  // namespace

std::string GetDocumentation() {
  std::string result = "# Available Triggers:\n\n";
  writeOptions(result, triggers::GetDocumenters());
  result += "\n\n# Available Actions:\n\n";
  writeOptions(result, actions::GetDocumenters());
  return result;
}

}  // namespace haltwatch
