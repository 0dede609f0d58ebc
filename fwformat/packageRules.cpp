// The rules by which a firmware package is judged.
#include "packageRules.h"

#include <string.h>

int fwCheckChildFormat(const struct fwChildHeader *h)
{
    if (h->header != FW_HEADER_MAGIC)
        return FW_FORMAT_BAD_MAGIC;
    if (h->isEncrypt != 0)
        return FW_FORMAT_ENCRYPTED;
    return FW_FORMAT_OK;
}

int fwCheckChildProduct(const struct fwChildHeader *h, const char *boxProductID)
{
    if (boxProductID == nullptr)
        return FW_PRODUCT_NO_RECORD;
    char productID[FW_PRODUCT_ID_SIZE + 1];
    fwFieldText(h->productID, FW_PRODUCT_ID_SIZE, productID);
    return strcmp(boxProductID, productID) == 0 ? FW_PRODUCT_OK : FW_PRODUCT_MISMATCH;
}

int fwIsControllerChild(const struct fwChildHeader *h)
{
    char cpuID[FW_CPU_ID_SIZE + 1];
    fwFieldText(h->cpuID, FW_CPU_ID_SIZE, cpuID);
    return strcmp(cpuID, FW_CONTROLLER_CPU_ID) == 0;
}

int fwChildDataFits(long long at, uint32_t fileSize, long long total)
{
    return at >= 0 && at <= total && (long long)fileSize <= total - at;
}

int fwAfterChild(long long shiftSize, long long total)
{
    if (shiftSize == total)
        return FW_AFTER_PACKAGE_END;
    if (shiftSize + FW_HEADER_SIZE <= total)
        return FW_AFTER_NEXT_CHILD;
    return FW_AFTER_TRAILING_BYTES;
}
