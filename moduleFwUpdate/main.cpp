// moduleFwUpdate: the module firmware update daemon (daemonLoop.cpp) with
// the box's own operations and limits.
#include "firmwareUpdated.h"

int main(void)
{
    return fwUpdateDaemon(fwUpdateRealOps());
}
