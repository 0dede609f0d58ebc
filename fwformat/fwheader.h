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
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
 * Portable form, eight bytes at a time: each 64-bit word adds its bytes
 * pairwise into four 16-bit lanes (at most 510 each), which are folded
 * before they can overflow. */
FW_NO_COVERAGE static inline uint16_t fwDataCheckSumPortable(const unsigned char *data, size_t size)
{
    const uint64_t lowBytes = 0x00FF00FF00FF00FFull;
    uint32_t sum = 0;
    size_t i = 0;
    while (size - i >= 8) {
        uint64_t lanes = 0;
        size_t words = (size - i) / 8;
        if (words > 128) /* 128 * 510 < 65536 */
            words = 128;
        for (size_t w = 0; w < words; w++, i += 8) {
            uint64_t v;
            memcpy(&v, data + i, sizeof(v));
            lanes += (v & lowBytes) + ((v >> 8) & lowBytes);
        }
        sum += (uint32_t)(lanes & 0xFFFF) + (uint32_t)((lanes >> 16) & 0xFFFF) +
               (uint32_t)((lanes >> 32) & 0xFFFF) + (uint32_t)(lanes >> 48);
    }
    for (; i < size; i++)
        sum += data[i];
    return (uint16_t)(sum & 0xFFFFu);
}

/* Where SSE2 is there (the build machines), PSADBW sums sixteen bytes in
 * one step; the controller uses the portable form. */
FW_NO_COVERAGE static inline uint16_t fwDataCheckSum(const unsigned char *data, size_t size)
{
#if defined(__SSE2__)
    __m128i acc = _mm_setzero_si128();
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; size - i >= 16; i += 16)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128((const __m128i *)(data + i)), zero));
    uint64_t halves[2];
    memcpy(halves, &acc, sizeof(halves));
    uint64_t sum = halves[0] + halves[1];
    for (; i < size; i++)
        sum += data[i];
    return (uint16_t)(sum & 0xFFFFu);
#else
    return fwDataCheckSumPortable(data, size);
#endif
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
