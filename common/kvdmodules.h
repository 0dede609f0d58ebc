/*
 * The KVD modules' numbering and address plan: module n (1 to 4) sits on
 * serial multiplexer channel n and answers at 168.95.0.(10+n), netmask
 * 255.255.0.0, gateway 168.95.0.10, over plain http.
 */
#ifndef COMMON_KVDMODULES_H
#define COMMON_KVDMODULES_H

#include <stddef.h>

#define KVD_MODULE_COUNT 4

#define KVD_NETMASK "255.255.0.0"
#define KVD_GATEWAY "168.95.0.10"
/* Module n's fixed MAC text and address as literal texts, for n written as
 * a digit 1 to 4: KVD_MAC(3) is "02-4e-7a-00-00-03", KVD_ADDRESS(3)
 * "168.95.0.13". */
#define KVD_MAC(n) "02-4e-7a-00-00-0" #n
#define KVD_ADDRESS(n) "168.95.0.1" #n

/* Module n's address into out; 0, or -1 when n is not a module number or
 * the text does not fit (out then ""). */
int kvdModuleAddress(int module, char *out, size_t outSize);

#endif
