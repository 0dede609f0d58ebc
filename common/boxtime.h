/*
 * Sleeps that a caught signal does not cut short, and the monotonic clock
 * (which a step of the time of day does not move).
 */
#ifndef COMMON_BOXTIME_H
#define COMMON_BOXTIME_H

/* Sleeps us microseconds; a signal handled meanwhile does not end the sleep
 * early. */
void sleepMicroseconds(unsigned long us);

/* The monotonic clock in milliseconds. */
long long monotonicMs(void);

/* Sleeps until the monotonic clock reaches untilMs; a signal does not end the
 * sleep early. */
void sleepUntilMs(long long untilMs);

#endif
