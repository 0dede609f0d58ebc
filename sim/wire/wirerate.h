/*
 * The time one byte takes on a serial line, from the line's settings as the
 * kernel holds them (rate, character size, parity, stop bits): one start
 * bit, the data bits, the parity bit if any, the stop bits. 8N1 is 10 bit
 * times a byte, 86.8 us at 115200 bit/s.
 */
#ifndef SIM_WIRE_WIRERATE_H
#define SIM_WIRE_WIRERATE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Nanoseconds one byte takes on the line of fd (a tty, or a pseudo-terminal
 * master, which reports its slave's settings); 0 when the line has no rate
 * (B0) or its settings cannot be read. */
long long wireByteNanoseconds(int fd);

/* The same from the fields of the extended settings (pure). */
long long wireByteNanosecondsOf(unsigned cflag, unsigned ospeed);

#ifdef __cplusplus
}
#endif

#endif
