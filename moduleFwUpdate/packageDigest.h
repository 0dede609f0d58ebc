/*
 * The SHA-256 digest of a firmware package, as `sha256sum` prints it: the
 * walk computes it over the bytes it reads, and the update journal keeps
 * it so that the package of the last update can be named afterwards.
 */
#ifndef MODULEFWUPDATE_PACKAGEDIGEST_H
#define MODULEFWUPDATE_PACKAGEDIGEST_H

#include <stddef.h>
#include <stdint.h>

#define FW_DIGEST_SIZE 32
#define FW_DIGEST_HEX_SIZE (2 * FW_DIGEST_SIZE + 1)

struct fwDigest {
    uint32_t state[8];
    uint64_t bytes;
    unsigned char block[64];
    size_t used;
};

void fwDigestStart(struct fwDigest *d);
void fwDigestAdd(struct fwDigest *d, const void *data, size_t size);
/* The digest of everything added; d must be started again before reuse. */
void fwDigestEnd(struct fwDigest *d, unsigned char out[FW_DIGEST_SIZE]);
/* The digest as 64 lower-case hexadecimal digits. */
void fwDigestHex(const unsigned char digest[FW_DIGEST_SIZE], char out[FW_DIGEST_HEX_SIZE]);

#endif
