#include "platform/json.h"

namespace haltwatch::platform {

Error DecodeObject(std::string_view, const std::vector<Field>&) {
  return Error("not implemented");
}
Error DecodeArray(std::string_view, const Field&) { return Error("not implemented"); }

}  // namespace haltwatch::platform
