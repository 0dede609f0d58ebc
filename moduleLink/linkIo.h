/*
 * The I/O side of the module link pass: reading the port into the
 * sequencer, the channel selector, starting consoleKeeper, and carrying out
 * the sequencer's actions in order.
 */
#ifndef MODULELINK_LINKIO_H
#define MODULELINK_LINKIO_H

#include "initialKVD.h"

struct uart_port;

/* Reads what the port holds (linkReadSize bytes at most) and feeds it to
 * linkOnRead. Returns the count read, 0 at end of file, -1 on failure;
 * *activity: the bytes of it that count as activity (NULs do not). */
int readBUF(int fd, struct LinkState *s, struct LinkActions *a, int *activity);
/* Runs the channel selector with the channel through the shell and waits
 * for it, LINK_SELECTOR_BOUND_MS at most (a run still going then is ended),
 * making a run that a signal cut short again (linkSelector.h). The selector
 * runs in a process group of its own with SIGINT and SIGQUIT ignored (they
 * stay ignored across exec): a Ctrl-C on the console does not cut a switch
 * short. Returns a LinkSelectorOutcome. */
int setUartMUX(int channel);
/* Runs "/mnt/mtd/bin/consoleKeeper &" (not waited for) through the shell,
 * with SIGINT and SIGQUIT ignored as for the selector. */
void startConsoleKeeper(void);
/* SIGINT handler: does nothing, so SIGINT does not end the pass. */
void cleanExit(int sig);
/* Carries out the actions in order and empties the list. Returns 1 when the
 * pass has ended (END action), with *exitStatus set to its value. Without a
 * port (none could be opened) writes and drains do nothing. After a switch
 * the line settles (linkSettleLeftMs) and what came meanwhile is dropped.
 * A selection that fails drops the rest of the list and ends the pass
 * (linkSelectorFailed). */
int performLinkActions(struct uart_port *port, struct LinkState *s, struct LinkActions *acts, int *exitStatus);

#endif
