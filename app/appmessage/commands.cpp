// Every message type's Command, from the command table.

#include "app/appmessage/appmessage.h"

namespace app::appmessage {

#define QEL_DEFINE_COMMAND(code, constant, name, type) \
  MessageCommand type::Command() const { return constant; }
#define QEL_SKIP_UNTYPED_COMMAND(code, constant, name)
QEL_MESSAGE_COMMANDS(QEL_DEFINE_COMMAND, QEL_SKIP_UNTYPED_COMMAND)
#undef QEL_DEFINE_COMMAND
#undef QEL_SKIP_UNTYPED_COMMAND

}  // namespace app::appmessage
