// The Print action: writes its message to standard output.
#ifndef HALTWATCH_ACTIONS_PRINTER_H_
#define HALTWATCH_ACTIONS_PRINTER_H_

#include <string>

#include "actions/actions.h"
#include "platform/output.h"

namespace haltwatch::actions {

class Printer : public DescribedAction<Printer> {
 public:
  static const config::Description<Printer> kDescription;
  Step DryExecute() override;
  Step Execute() override;

  std::string Message;

 private:
  // Built with the action: printing them needs no memory.
  platform::Text fires_;
  platform::Text fireTest_;
};

}  // namespace haltwatch::actions

#endif  // HALTWATCH_ACTIONS_PRINTER_H_
