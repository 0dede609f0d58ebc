/*
 * The firmware package's child header: the one definition of its layout,
 * used by moduleFwUpdate (the package walk) and by the fwpkg package tool.
 *
 * A package is a plain concatenation of children, each a 256-byte header
 * followed by fileSize data bytes. Integers are little-endian; text fields
 * are NUL-padded and read up to their first NUL (a field without a NUL is
 * taken at its full width).
 */
#ifndef MODULEFWUPDATE_FWHEADER_H
#define MODULEFWUPDATE_FWHEADER_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define FW_HEADER_SIZE 256
#define FW_HEADER_MAGIC 0xF822
/* cpuID of a child meant for the controller itself: skipped by the walk. */
#define FW_CONTROLLER_CPU_ID "NUC977"

#define FW_FILE_NAME_SIZE 64
#define FW_VERSION_SIZE 16
#define FW_PRODUCT_ID_SIZE 32
#define FW_MANUFACTORY_ID_SIZE 16
#define FW_CPU_ID_SIZE 16
#define FW_RESERVED_SIZE 98

/* The 256 header bytes exactly as they stand in the package. The fields
 * fall on their natural alignment, so the record has no padding and is read
 * from and written to the package as it is (the controller and the build
 * machines are little-endian; checked below). */
struct fwChildHeader {
    uint16_t header;       /* magic, FW_HEADER_MAGIC */
    uint16_t version;      /* only logged */
    uint16_t isEncrypt;    /* 0 = plain data; anything else is refused */
    uint16_t fileCheckSum; /* low 16 bits of the sum of the data bytes */
    uint32_t fileSize;     /* data bytes following the header */
    char fileName[FW_FILE_NAME_SIZE];
    char fwVersion[FW_VERSION_SIZE];
    char productID[FW_PRODUCT_ID_SIZE];
    char manufactoryID[FW_MANUFACTORY_ID_SIZE];
    char cpuID[FW_CPU_ID_SIZE];
    uint8_t forceUpdate;   /* only logged */
    uint8_t packageHeader; /* only logged */
    uint8_t reserved[FW_RESERVED_SIZE];
};

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the package header is read in place: little-endian targets only"
#endif
#ifdef __cplusplus
static_assert(sizeof(struct fwChildHeader) == FW_HEADER_SIZE, "child header is 256 bytes");
static_assert(offsetof(fwChildHeader, fileSize) == 8, "fileSize at 8");
static_assert(offsetof(fwChildHeader, fileName) == 12, "fileName at 12");
static_assert(offsetof(fwChildHeader, fwVersion) == 76, "fwVersion at 76");
static_assert(offsetof(fwChildHeader, productID) == 92, "productID at 92");
static_assert(offsetof(fwChildHeader, manufactoryID) == 124, "manufactoryID at 124");
static_assert(offsetof(fwChildHeader, cpuID) == 140, "cpuID at 140");
static_assert(offsetof(fwChildHeader, forceUpdate) == 156, "forceUpdate at 156");
static_assert(offsetof(fwChildHeader, packageHeader) == 157, "packageHeader at 157");
static_assert(offsetof(fwChildHeader, reserved) == 158, "reserved at 158");
#endif

#if defined(__clang__) && __clang_major__ >= 13
/* The package fuzzer gains nothing from coverage of the checksum loops
 * over megabytes of data, and it would cost most of each run. */
#define FW_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define FW_NO_COVERAGE
#endif

/* The checksum of a child's data: the sum of the unsigned data bytes, of
 * which the low 16 bits are kept (the same as cutting after each addition).
 *
 * The bytes are read a machine word at a time from aligned addresses only
 * (the controller's ARMv5 core has no unaligned loads, and a copy the
 * compiler cannot prove aligned becomes a library call per word): the
 * bytes before the first word boundary and after the last one are added
 * singly. Each word adds its bytes pairwise into 16-bit lanes, at most
 * 2 * 255 per word; the lanes are folded before they can overflow. */
typedef unsigned long fwSumWord;

FW_NO_COVERAGE static inline uint32_t fwFoldSumLanes(fwSumWord lanes)
{
    uint32_t sum = 0;
    for (unsigned shift = 0; shift < sizeof(lanes) * 8; shift += 16)
        sum += (uint32_t)(lanes >> shift) & 0xFFFFu;
    return sum;
}

FW_NO_COVERAGE static inline uint16_t fwDataCheckSum(const unsigned char *data, size_t size)
{
    const fwSumWord lowBytes = (fwSumWord)-1 / 0xFFFFu * 0xFFu; /* 0x00FF00FF... */
    const size_t wordBytes = sizeof(fwSumWord);
    const size_t wordsPerFold = 128; /* 128 * 2 * 255 < 65536 */
    uint32_t sum = 0;
    size_t i = 0;
    while (i < size && ((uintptr_t)(data + i) & (wordBytes - 1)) != 0)
        sum += data[i++];
    while (size - i >= wordBytes) {
        const unsigned char *p = (const unsigned char *)__builtin_assume_aligned(data + i, sizeof(fwSumWord));
        size_t words = (size - i) / wordBytes;
        if (words > wordsPerFold)
            words = wordsPerFold;
        fwSumWord lanes = 0;
        for (size_t w = 0; w < words; w++) {
            fwSumWord v;
            memcpy(&v, p + w * wordBytes, sizeof(v));
            lanes += (v & lowBytes) + ((v >> 8) & lowBytes);
        }
        sum += fwFoldSumLanes(lanes);
        i += words * wordBytes;
    }
    for (; i < size; i++)
        sum += data[i];
    return (uint16_t)(sum & 0xFFFFu);
}

/* Copies a header text field (up to its first NUL, at most width bytes)
 * into out, NUL-terminated; out must hold width + 1 bytes. */
static inline void fwFieldText(const char *field, size_t width, char *out)
{
    size_t n = 0;
    while (n < width && field[n] != '\0')
        n++;
    memcpy(out, field, n);
    out[n] = '\0';
}

/* Sets a header text field: copies text (cut to width), pads with NULs.
 * 0 when the text fitted, -1 when it was cut. */
static inline int fwSetFieldText(char *field, size_t width, const char *text)
{
    size_t n = strlen(text);
    int cut = n > width ? -1 : 0;
    if (n > width)
        n = width;
    memset(field, 0, width);
    memcpy(field, text, n);
    return cut;
}

#endif
