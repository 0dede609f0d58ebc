// moduleFwUpdate for the end-to-end tests of modules that stop answering:
// the daemon's own code and operations with a stall limit of seconds
// rather than minutes and a shorter base of the upload's whole-call limit,
// so that a test sees hanging, stalling and trickling modules end in
// bounded time (the connect and reboot request limits are the daemon's
// own).
#include "firmwareUpdated.h"

int main(void)
{
    struct fwUpdateOps ops = fwUpdateRealOps();
    ops.curlLimits.stallSeconds = FW_TEST_STALL_SECONDS;
#ifdef FW_TEST_UPLOAD_BASE_SECONDS
    ops.curlLimits.uploadBaseSeconds = FW_TEST_UPLOAD_BASE_SECONDS;
#endif
    return fwUpdateDaemon(ops);
}
