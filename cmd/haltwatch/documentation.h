// The Markdown reference of every registered trigger and action type.
#ifndef HALTWATCH_CMD_HALTWATCH_DOCUMENTATION_H_
#define HALTWATCH_CMD_HALTWATCH_DOCUMENTATION_H_

#include <string>

namespace haltwatch {

// Builds the whole reference from the two registries, in registry order.
std::string GetDocumentation();

}  // namespace haltwatch

#endif  // HALTWATCH_CMD_HALTWATCH_DOCUMENTATION_H_
