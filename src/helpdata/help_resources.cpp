#include "helpdata/help_resources.h"

#include <QtGlobal>

// Outside any namespace, as the resource's registration function is.
static void registerHelp() {
    Q_INIT_RESOURCE(help);
}

namespace wanlog {

void registerHelpResources() {
    static const bool registered = (registerHelp(), true);
    Q_UNUSED(registered);
}

} // namespace wanlog
