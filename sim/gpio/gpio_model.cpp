/*
 * Keeps the state of the GPIO lines and applies the rules of the sysfs interface to it, with no
 * I/O and no locking of its own. One group of functions takes the raw text of file writes, or
 * makes the text for reads, and answers with a length, 0 or a negative errno; the other sets up
 * the surroundings of a line and answers 0 or -1. Both meet in each line's value, which the line
 * itself sets while it is an exported output, and which otherwise follows the outside level as the
 * rules below allow.
 */
#include "gpio_model.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

namespace sim {

namespace {

// The text of a write without one trailing newline, as the kernel compares
// and parses it. -1 when it does not fit.
int trimmed(const char *text, size_t size, char (&out)[64])
{
    // Only one newline goes: "1\n\n" keeps the second, which parseNumber then refuses.
    if (size > 0 && text[size - 1] == '\n')
        --size;
    if (size >= sizeof(out))
        return -1;
    memcpy(out, text, size);
    out[size] = '\0';
    return 0;
}

// A whole number as the kernel's kstrtol with base 0 takes it: an optional
// sign, decimal, 0x hex or leading-0 octal, one trailing newline, nothing
// else (no blanks). 0, -EINVAL or -ERANGE.
int parseNumber(const char *text, size_t size, long *value)
{
    char buf[64];
    if (trimmed(text, size, buf) != 0)
        return -EINVAL;
    const char *p = buf;
    int negative = 0;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    int base = 10;
    // "-0x10" gives base 16 and -16, "010" gives 8, and "08" fails because 8 is no octal digit. A
    // lone "0" stays decimal, since the octal case needs a further character.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0' && p[1] != '\0') {
        base = 8;
        ++p;
    }
    // Catches an empty write, a lone sign and a bare "0x".
    if (*p == '\0')
        return -EINVAL;
    unsigned long long v = 0;
    for (; *p != '\0'; ++p) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            return -EINVAL;
        if (d >= base)
            return -EINVAL;
        v = v * base + d;
        if (v > (unsigned long long)LONG_MAX + 1)
            return -ERANGE;
    }
    // A magnitude of LONG_MAX + 1 fits only as a negative number. The negation is done unsigned
    // because it would overflow as a long.
    if (!negative && v > (unsigned long long)LONG_MAX)
        return -ERANGE;
    *value = negative ? (long)(0 - v) : (long)v;
    return 0;
}

// Takes a long so that a parsed number is checked before it is narrowed to an index.
bool onChips(long line)
{
    return line >= 0 && line < GPIO_MODEL_LINES;
}

int lineText(char *out, size_t size, const char *text)
{
    int n = snprintf(out, size, "%s", text);
    // snprintf returns the length it wanted, so a result of size or more means the text was cut.
    return n < 0 || (size_t)n >= size ? -EINVAL : n;
}

} // namespace

void gpioModelInit(GpioModel *m)
{
    memset(m, 0, sizeof(*m));
}

void gpioModelReset(GpioModel *m)
{
    for (GpioLine &l : m->lines) {
        // Pull and held belong to the board and survive; everything else starts from zero. A
        // pulled-up line that was driven low comes back as an unexported input at 1.
        GpioLine fresh = {};
        fresh.pull = l.pull;
        fresh.held = l.held;
        fresh.outside = l.pull == GPIO_PULL_UP;
        fresh.value = fresh.outside;
        l = fresh;
    }
}

int gpioModelExport(GpioModel *m, const char *text, size_t size)
{
    long line = -1;
    int rc = parseNumber(text, size, &line);
    if (rc != 0)
        return rc;
    if (!onChips(line))
        return -EINVAL;
    GpioLine &l = m->lines[line];
    // Together with the check in gpioModelSetHeld this keeps a line from being held and exported
    // at once. Exporting changes neither direction nor level.
    if (l.exported || l.held)
        return -EBUSY;
    l.exported = 1;
    return 0;
}

int gpioModelUnexport(GpioModel *m, const char *text, size_t size)
{
    long line = -1;
    int rc = parseNumber(text, size, &line);
    if (rc != 0)
        return rc;
    if (!onChips(line) || !m->lines[line].exported)
        return -EINVAL;
    GpioLine &l = m->lines[line];
    l.exported = 0;
    // Released: a line the chip does not drive follows the board again.
    if (!l.output)
        l.value = l.outside;
    return 0;
}

int gpioModelWriteDirection(GpioModel *m, int line, const char *text, size_t size)
{
    if (!gpioModelExported(m, line))
        return -ENOENT;
    char word[64];
    if (trimmed(text, size, word) != 0)
        return -EINVAL;
    GpioLine &l = m->lines[line];
    // Direction and level change in one step, so the line never passes through 0 on its way to a
    // high output. It reads back as "out".
    if (strcmp(word, "high") == 0) {
        l.output = 1;
        l.value = 1;
    } else if (strcmp(word, "out") == 0 || strcmp(word, "low") == 0) {
        l.output = 1;
        l.value = 0;
    } else if (strcmp(word, "in") == 0) {
        l.output = 0;
        // A pulled line takes the board's level at once; one without a
        // pull floats and keeps its last level.
        if (l.pull != GPIO_PULL_NONE)
            l.value = l.outside;
    } else {
        return -EINVAL;
    }
    return 0;
}

int gpioModelWriteValue(GpioModel *m, int line, const char *text, size_t size)
{
    if (!gpioModelExported(m, line))
        return -ENOENT;
    GpioLine &l = m->lines[line];
    // Tested before the text is parsed, so an input answers -EPERM even to a malformed number.
    if (!l.output)
        return -EPERM;
    long v = 0;
    int rc = parseNumber(text, size, &v);
    if (rc != 0)
        return rc;
    // Any non-zero number counts as high: "2" and "-1" both store 1.
    l.value = v != 0;
    return 0;
}

int gpioModelReadDirection(const GpioModel *m, int line, char *out, size_t size)
{
    if (!gpioModelExported(m, line))
        return -ENOENT;
    return lineText(out, size, m->lines[line].output ? "out\n" : "in\n");
}

int gpioModelReadValue(const GpioModel *m, int line, char *out, size_t size)
{
    if (!gpioModelExported(m, line))
        return -ENOENT;
    const GpioLine &l = m->lines[line];
    // Faults change only what a read returns; the stored level stays and shows again once the
    // fault is cleared.
    if (l.readFault == GPIO_FAULT_EMPTY)
        return 0;
    if (l.readFault > 0)
        return -l.readFault;
    return lineText(out, size, l.value ? "1\n" : "0\n");
}

int gpioModelSetOutside(GpioModel *m, int line, int level)
{
    if (!onChips(line))
        return -1;
    GpioLine &l = m->lines[line];
    l.outside = level != 0;
    // A driven line keeps its value, but the new level is remembered in outside, and a later "in"
    // picks it up if the line has a pull.
    if (!(l.exported && l.output))
        l.value = l.outside;
    return 0;
}

int gpioModelSetReadFault(GpioModel *m, int line, int fault)
{
    if (!onChips(line) || fault < GPIO_FAULT_EMPTY)
        return -1;
    m->lines[line].readFault = fault;
    return 0;
}

int gpioModelSetPull(GpioModel *m, int line, int pull)
{
    if (!onChips(line) || pull < GPIO_PULL_NONE || pull > GPIO_PULL_DOWN)
        return -1;
    m->lines[line].pull = pull;
    // Removing a pull leaves the outside level as it was, so a line that was pulled up stays at 1
    // until something sets it or the model is reset.
    if (pull != GPIO_PULL_NONE)
        gpioModelSetOutside(m, line, pull == GPIO_PULL_UP);
    return 0;
}

int gpioModelSetHeld(GpioModel *m, int line, int held)
{
    if (!onChips(line) || m->lines[line].exported)
        return -1;
    m->lines[line].held = held != 0;
    return 0;
}

int gpioModelExported(const GpioModel *m, int line)
{
    // False for numbers off the chips too, so callers use it as their range check and must call it
    // before indexing lines.
    return onChips(line) && m->lines[line].exported;
}

} // namespace sim
