/*
 * The rules by which a firmware package is judged, as pure routines: the
 * checks of one child header, which children are the controller's, and
 * where a child leaves the walk. The package walk of moduleFwUpdate and
 * `fwpkg list` judge a package with these same routines.
 */
#ifndef MODULEFWUPDATE_PACKAGERULES_H
#define MODULEFWUPDATE_PACKAGERULES_H

#include <stdint.h>

#include "fwheader.h"

/* A package of this size or less is refused before any child is read. */
#define FW_MAX_REFUSED_PACKAGE_SIZE 255

/* The format checks of one child header, in the order the walk makes
 * them. */
enum fwFormatCheck {
    FW_FORMAT_OK = 0,
    FW_FORMAT_BAD_MAGIC = 1,
    FW_FORMAT_ENCRYPTED = 2,
};
int fwCheckChildFormat(const struct fwChildHeader *h);

/* The product check: boxProductID is the box's factory "ProductID", null
 * when the box has no such record. */
enum fwProductCheck {
    FW_PRODUCT_OK = 0,
    FW_PRODUCT_NO_RECORD = 1,
    FW_PRODUCT_MISMATCH = 2,
};
int fwCheckChildProduct(const struct fwChildHeader *h, const char *boxProductID);

/* 1 when the child is the controller's own image (cpuID "NUC977"), which
 * the walk skips. */
int fwIsControllerChild(const struct fwChildHeader *h);

/* 1 when the fileSize data bytes of a child whose data starts at offset
 * `at` lie inside a package of `total` bytes. */
int fwChildDataFits(long long at, uint32_t fileSize, long long total);

/* What comes after a child whose data ends at offset shiftSize of a
 * package of `total` bytes. */
enum fwAfterChild {
    FW_AFTER_PACKAGE_END = 0,   /* the package ends exactly there */
    FW_AFTER_NEXT_CHILD = 1,    /* another header fits */
    FW_AFTER_TRAILING_BYTES = 2 /* fewer than 256 bytes remain: ignored */
};
int fwAfterChild(long long shiftSize, long long total);

#endif
