// The module link sequencer: a pure state machine fed with events and
// answering with actions (see initialKVD.h).
#include "initialKVD.h"

#include "linkSelector.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

const char cmdStr[KVD_CMD_COUNT][KVD_CMD_SIZE] = {
    "",
    "SOrvMac " KVD_MAC(1) "\r",
    "IPDHCP off\r",
    "IPStatic " KVD_ADDRESS(1) " " KVD_NETMASK " " KVD_GATEWAY "\r",
    "IPTimeout 240\r",
    "SOrvMac " KVD_MAC(2) "\r",
    "IPDHCP off\r",
    "IPStatic " KVD_ADDRESS(2) " " KVD_NETMASK " " KVD_GATEWAY "\r",
    "IPTimeout 240\r",
    "SOrvMac " KVD_MAC(3) "\r",
    "IPDHCP off\r",
    "IPStatic " KVD_ADDRESS(3) " " KVD_NETMASK " " KVD_GATEWAY "\r",
    "IPTimeout 240\r",
    "SOrvMac " KVD_MAC(4) "\r",
    "IPDHCP off\r",
    "IPStatic " KVD_ADDRESS(4) " " KVD_NETMASK " " KVD_GATEWAY "\r",
    "IPTimeout 240\r",
    "",
};

namespace {

const char *const kvdMacText[KVD_MODULE_COUNT] = {KVD_MAC(1), KVD_MAC(2), KVD_MAC(3), KVD_MAC(4)};
const char *const kvdAddress[KVD_MODULE_COUNT] = {KVD_ADDRESS(1), KVD_ADDRESS(2), KVD_ADDRESS(3), KVD_ADDRESS(4)};
const int macAlreadySetPlace[KVD_MODULE_COUNT] = {636, 663, 688, 712};

const char *const statusQueries[] = {"HDCPSet1 sta\r", "PrefTimg sta\r", "AudioOut1 sta\r",
                                     "VOUTMute1 sta\r", "VOUT1 sta\r", "BASS1 sta\r",
                                     "TREBLE1 sta\r", "Dspwake\r"};
static_assert(sizeof(statusQueries) / sizeof(statusQueries[0]) == KVD_STATUS_QUERIES,
              "the action bounds count every status query");

// Claims the next slot and resets its fields, as the list is reused and a slot may still hold an
// earlier event's text. The bound comes to 29: ten queries, one print and the 18 actions of endB.
LinkAction *push(LinkActions *a, int type)
{
    if (a->count >= LINK_MAX_ACTIONS) {
        // The list is sized for the worst event; more is a fault here.
        fprintf(stderr, "moduleLink: more than %d actions for one event\n", LINK_MAX_ACTIONS);
        abort();
    }
    LinkAction *act = &a->items[a->count++];
    act->type = type;
    act->value = 0;
    act->len = 0;
    act->text[0] = '\0';
    return act;
}

void actWrite(LinkActions *a, const char *text)
{
    LinkAction *act = push(a, ACT_WRITE);
    if (act == nullptr)
        return;
    size_t len = strlen(text);
    if (len >= sizeof(act->text))
        len = sizeof(act->text) - 1; // command texts are far shorter
    memcpy(act->text, text, len);
    act->text[len] = '\0';
    act->len = (int)len;
}

// Every byte written so far leaves the port before the multiplexer
// switches: a command's tail must not reach the next module.
void actSelect(LinkActions *a, int channel)
{
    push(a, ACT_DRAIN);
    if (LinkAction *act = push(a, ACT_SELECT))
        act->value = channel;
}

void actText(LinkActions *a, int type, int value, const char *format, va_list ap)
{
    LinkAction *act = push(a, type);
    if (act == nullptr)
        return;
    act->value = value;
    int n = vsnprintf(act->text, sizeof(act->text), format, ap);
    if (n < 0)
        act->text[0] = '\0';
    // A longer line is cut to the field on purpose (reply echoes only).
    act->len = (int)strlen(act->text);
}

__attribute__((format(printf, 2, 3))) void actPrint(LinkActions *a, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    actText(a, ACT_PRINT, 0, format, ap);
    va_end(ap);
}

__attribute__((format(printf, 3, 4))) void actLog(LinkActions *a, int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    actText(a, ACT_LOG, level, format, ap);
    va_end(ap);
}

void actValue(LinkActions *a, int type, int value)
{
    if (LinkAction *act = push(a, type))
        act->value = value;
}

int *macFlag(LinkState *s, int module)
{
    switch (module) {
    case 1: return &s->kvdMAC1Flag;
    case 2: return &s->kvdMAC2Flag;
    case 3: return &s->kvdMAC3Flag;
    default: return &s->kvdMAC4Flag;
    }
}

int moduleIndex(int module)
{
    return module >= 1 && module <= KVD_MODULE_COUNT ? module - 1 : KVD_MODULE_COUNT - 1;
}

void emptyRecv(LinkState *s)
{
    memset(s->recvBuf, 0, sizeof(s->recvBuf));
    s->recvLen = 0;
    s->breakPending = 0;
}

// tmpBuf: the first 127 bytes of the reply text.
void copyTmp(const LinkState *s, char tmpBuf[128])
{
    size_t len = strnlen(s->recvBuf, 127);
    memcpy(tmpBuf, s->recvBuf, len);
    tmpBuf[len] = '\0';
}

// The first line: the text up to the first CR or LF after any leading ones.
void firstLine(const char *text, char *line, size_t size)
{
    // For "\r\n1.2.3\r\n" two characters are skipped and five counted, which gives "1.2.3". A text
    // of line ends alone gives an empty line, which both callers test for.
    const char *p = text + strspn(text, "\r\n");
    size_t len = strcspn(p, "\r\n");
    if (len >= size)
        len = size - 1;
    memcpy(line, p, len);
    line[len] = '\0';
}

// The end taken when module 4 has answered its status queries: judgeStatus counts moduleNo to 5
// and comes here, so nothing is rebooted.
void endA(LinkState *s, LinkActions *a)
{
    actPrint(a, "Init complete...\n");
    actValue(a, ACT_START_KEEPER, 0);
    actPrint(a, "Close...\n");
    actValue(a, ACT_END, 0);
    s->ended = 1;
}

void endB(LinkState *s, LinkActions *a)
{
    actPrint(a, "Reboot KVD modules.\r\n");
    for (int n = 1; n <= KVD_MODULE_COUNT; ++n) {
        actSelect(a, n);
        actWrite(a, "fac boot\r");
    }
    actValue(a, ACT_SLEEP_MS, 500);
    actPrint(a, "\x1b[0;32;32m Init complete... \x1b[m \n");
    actValue(a, ACT_START_KEEPER, 0);
    actPrint(a, "Close...\n");
    actValue(a, ACT_END, 0);
    s->ended = 1;
}

// After the MAC and the version judgement.
void advance(LinkState *s, LinkActions *a)
{
    emptyRecv(s);
    s->waitMac = 0;
    s->waitVersion = 0;
    s->rxPending = 0;
    s->sendPending = 1;
    s->moduleNo++;
    // After module 4 the count wraps to 1 and the phase moves on. Channel 1 is then selected
    // twice, which the 2 * LINK_ACTS_SELECT in the judgement bounds allows for.
    if (s->moduleNo == 5) {
        s->moduleNo = 1;
        actSelect(a, 1);
        s->linkPhase++;
    }
    actSelect(a, s->moduleNo);
}

void judgeVersion(LinkState *s, LinkActions *a)
{
    int n = s->moduleNo;
    char tmpBuf[128];
    copyTmp(s, tmpBuf);
    char line[128];
    firstLine(tmpBuf, line, sizeof(line));
    // A version needs a CR LF in the text and a first line of digits and dots, such as 1.2.3;
    // anything else is reported and not published. The same test keeps quotes and backslashes out
    // of the JSON below, where the line is inserted unescaped.
    bool good = strstr(tmpBuf, "\r\n") != nullptr && line[0] != '\0' &&
                strspn(line, "0123456789.") == strlen(line);
    if (!good) {
        actPrint(a, "\x1b[0;36m -_- Get wrong KVD%d version! \x1b[m \r\n", n);
    } else if (LinkAction *act = push(a, ACT_PUBLISH)) {
        char doc[256];
        int len = snprintf(doc, sizeof(doc),
                           "{\"device\":{\"deviceVersion\":{\"others\":{\"mcu%d\":{\"version\":\"%s\"}}}}}",
                           n, line);
        // The slot is already claimed, so dropping the document means taking it back from the
        // list.
        if (len < 0 || len >= (int)sizeof(doc)) {
            a->count--; // cannot happen with a 127-byte line; never send a cut document
        } else {
            memcpy(act->text, doc, (size_t)len + 1);
            act->len = len;
            act->value = n;
        }
    }
    advance(s, a);
}

// The provisioning replies are given up: on to the status read from module
// 1. Quiet ticks that followed reply bytes give up without a message, idle
// ticks with the "(Write Part)" line. Without reply bytes recvBuf is empty
// already, so emptying it is the same for both.
void giveUpProvisioning(LinkState *s, LinkActions *a, int withMessage)
{
    emptyRecv(s);
    s->linkPhase = PHASE_STATUS;
    if (withMessage)
        actPrint(a, "\x1b[0;36m Get KVD%d IP or MAC fail!(Write Part) \x1b[m \r\n", s->moduleNo);
    s->idleTicks = 0;
    s->rxPending = 0;
    s->waitProvision = 0;
    s->sendPending = 1;
    s->moduleNo = 1;
    actSelect(a, 1);
}

void judgeProvision(LinkState *s, LinkActions *a)
{
    if (strstr(s->recvBuf, KVD_MAC(4)) != nullptr &&
        strstr(s->recvBuf, "IPStatic " KVD_ADDRESS(4) " " KVD_NETMASK " " KVD_GATEWAY) != nullptr) {
        emptyRecv(s);
        s->idleTicks = 0;
        s->linkPhase++;
        actPrint(a,
                 "\x1b[0;36m Get KVD%d IP=" KVD_ADDRESS(4) " " KVD_NETMASK " " KVD_GATEWAY ", "
                 "MAC=" KVD_MAC(4) " \x1b[m \r\n",
                 s->moduleNo);
        s->rxPending = 0;
        s->waitProvision = 0;
        s->sendPending = 1;
        s->moduleNo = 1;
        actSelect(a, 1);
        return;
    }
    s->idleTicks++;
    if (s->idleTicks > 11 && s->linkPhase == PHASE_PROVISION)
        giveUpProvisioning(s, a, 0);
}

void judgeStatus(LinkState *s, LinkActions *a)
{
    int n = s->moduleNo;
    int i = moduleIndex(n);
    // Lines in which a break was received are damaged: they neither show
    // whose reply this is nor reach the configuration store.
    char whole[KVD_RECV_SIZE];
    linkWithoutBrokenLines(s->recvBuf, whole, (int)sizeof(whole));
    if (strstr(whole, kvdMacText[i]) != nullptr || strstr(whole, kvdAddress[i]) != nullptr ||
        strstr(whole, KVD_NETMASK) != nullptr || strstr(whole, KVD_GATEWAY) != nullptr) {
        if (LinkAction *act = push(a, ACT_TRANSLATE)) {
            act->value = n;
            memcpy(act->text, whole, sizeof(act->text));
            act->text[sizeof(act->text) - 1] = '\0';
            act->len = (int)strlen(act->text);
        }
    } else {
        actPrint(a, "\x1b[0;36m Get KVD%d IP or MAC wrong! \x1b[m \r\n", n);
    }
    emptyRecv(s);
    s->waitStatus = 0;
    s->rxPending = 0;
    s->moduleNo++;
    s->sendPending = 1;
    if (s->moduleNo == 5)
        endA(s, a);
    else
        actSelect(a, s->moduleNo);
}

// Modules 1 to 3: on to the next module and its channel; module 4: back to
// module 1, channel 1, and the next phase.
void nextModuleOrPhase(LinkState *s, LinkActions *a)
{
    if (s->moduleNo < 4) {
        s->moduleNo++;
        actSelect(a, s->moduleNo);
    } else {
        s->moduleNo = 1;
        actSelect(a, 1);
        s->linkPhase++;
    }
}

// Reached when no reply bytes wait to be judged. At most one branch runs per tick, as a single
// wait flag is up at a time; each give-up resets idleTicks and sets sendPending, so a silent
// module delays the pass but does not stop it.
void idleTick(LinkState *s, LinkActions *a)
{
    s->idleTicks++;
    if (s->waitMac == 1)
        s->macTicks++;
    if (s->macTicks >= LINK_MAC_TICKS && s->waitMac == 1 && s->linkPhase == PHASE_MAC) {
        // A module silent on the MAC query is given up like a silent
        // version read: its flag stays 0. Its own count, so a late module
        // before it cannot use up its time.
        actPrint(a, "\x1b[0;36m Get KVD%d MAC fail! \x1b[m \r\n", s->moduleNo);
        s->idleTicks = 0;
        s->macTicks = 0;
        s->waitMac = 0;
        s->sendPending = 1;
        nextModuleOrPhase(s, a);
    } else if (s->idleTicks > 7 && s->waitStatus == 1 && s->linkPhase == PHASE_STATUS) {
        actPrint(a, "\x1b[0;36m Get KVD%d IP or MAC fail!(Read Part) \x1b[m \r\n", s->moduleNo);
        // There is no wrap here: after module 4 this gives 5, which linkOnWritable takes as the
        // sign to finish through endB.
        s->moduleNo++;
        s->idleTicks = 0;
        s->waitStatus = 0;
        s->sendPending = 1;
        actSelect(a, s->moduleNo);
    } else if (s->idleTicks > 11 && s->waitProvision == 1 && s->linkPhase == PHASE_PROVISION) {
        giveUpProvisioning(s, a, 1);
    } else if (s->idleTicks >= 2 && s->waitVersion == 1 && s->linkPhase == PHASE_VERSION) {
        actPrint(a, "\x1b[0;36m Get KVD%d version fail! \x1b[m \r\n", s->moduleNo);
        s->idleTicks = 0;
        s->waitVersion = 0;
        s->sendPending = 1;
        nextModuleOrPhase(s, a);
    }
}

} // namespace

void linkInit(LinkState *s)
{
    memset(s, 0, sizeof(*s));
    s->linkPhase = PHASE_MAC;
    s->moduleNo = 1;
    // Entry 0 of cmdStr is empty, so the provisioning commands start at 1.
    s->cmdIndex = 1;
    s->sendPending = 1;
}

void linkActionsClear(LinkActions *a)
{
    a->count = 0;
}

void linkStart(LinkState *s, LinkActions *a)
{
    (void)s;
    actSelect(a, 1);
}

static bool awaiting(const LinkState *s)
{
    return s->waitMac == 1 || s->waitVersion == 1 || s->waitProvision == 1 || s->waitStatus == 1;
}

int linkReadSize(const LinkState *s)
{
    if (!awaiting(s))
        return KVD_SCRATCH_READ;
    // One byte is kept for the terminator: with 500 bytes stored, 11 more fit. A full buffer still
    // asks for 255, as a read of 0 bytes would leave the input in place and the port readable.
    int room = KVD_RECV_SIZE - 1 - s->recvLen;
    return room > 0 ? room : KVD_SCRATCH_READ; // full: read and drop
}

int linkOnRead(LinkState *s, const char *data, int n, LinkActions *a)
{
    if (n <= 0)
        return 0;
    // The text of the read: in an awaited reply a break becomes the mark in
    // front of the byte after it, in stray bytes it is dropped. A run of
    // breaks takes the place of at least one byte, so the text is longer
    // than the read only by the mark of a break that ended the read before
    // (the receive field then keeps the mark, and a byte that no longer fits
    // is dropped as any beyond its 511).
    int awaited = awaiting(s);
    char text[KVD_RECV_SIZE];
    int len = 0, nuls = 0, bytes = 0;
    for (int i = 0; i < n; ++i) {
        if (data[i] == '\0') {
            ++nuls;
            if (awaited)
                s->breakPending = 1;
            continue;
        }
        ++bytes;
        if (awaited && s->breakPending && len < (int)sizeof(text)) {
            text[len++] = LINK_BREAK_MARK;
            s->breakPending = 0;
        }
        if (len < (int)sizeof(text))
            text[len++] = data[i];
    }
    if (nuls > 0) {
        s->breaksRead += nuls;
        // Said once per module: a line that keeps breaking would otherwise
        // fill the log.
        int bit = 1 << (s->moduleNo >= 1 && s->moduleNo <= KVD_MODULE_COUNT + 1 ? s->moduleNo - 1 : KVD_MODULE_COUNT);
        if ((s->breakSaid & bit) == 0) {
            s->breakSaid |= bit;
            actLog(a, 4, "[%s] [%d] KVD%d: %d NUL byte(s) read, a break on the line (%d in this pass)\r\n",
                   "linkOnRead", LINK_BREAK_PLACE, s->moduleNo, nuls, s->breaksRead);
        }
    }
    if (awaited) {
        if (len == 0)
            return 0;
        int room = KVD_RECV_SIZE - 1 - s->recvLen;
        if (room > 0) {
            int take = len < room ? len : room;
            memcpy(s->recvBuf + s->recvLen, text, (size_t)take);
            s->recvLen += take;
            s->recvBuf[s->recvLen] = '\0';
        }
        s->rxPending = 1;
        return bytes;
    }
    char scratch[KVD_SCRATCH_READ + 1];
    int shown = len < KVD_SCRATCH_READ ? len : KVD_SCRATCH_READ;
    memcpy(scratch, text, (size_t)shown);
    scratch[shown] = '\0';
    actPrint(a, "\t0[Read]totalLen=%d  len=%d, bufDump=%s\n", n, n, scratch);
    return bytes;
}

int linkWithoutBrokenLines(const char *text, char *out, int size)
{
    int len = 0;
    if (size <= 0)
        return 0;
    for (const char *p = text; *p != '\0';) {
        size_t line = strcspn(p, "\r\n");
        size_t whole = line + strspn(p + line, "\r\n");
        if (memchr(p, LINK_BREAK_MARK, line) == nullptr) {
            size_t take = whole < (size_t)(size - 1 - len) ? whole : (size_t)(size - 1 - len);
            memcpy(out + len, p, take);
            len += (int)take;
        }
        p += whole;
    }
    out[len] = '\0';
    return len;
}

void linkOnWritable(LinkState *s, LinkActions *a)
{
    if (s->sendPending != 1 || s->ended)
        return;
    s->busyMs = 0; // the awaited reply's time starts now
    s->breakPending = 0;
    switch (s->linkPhase) {
    case PHASE_MAC:
        actSelect(a, s->moduleNo);
        actWrite(a, "ROrvMac\r");
        s->sendPending = 0;
        s->waitMac = 1;
        s->macTicks = 0;
        break;
    case PHASE_VERSION:
        actWrite(a, "Version\r");
        s->sendPending = 0;
        s->waitVersion = 1;
        break;
    case PHASE_PROVISION:
        writeKVDWithCase(s, a);
        s->sendPending = 0;
        s->waitProvision = 1;
        break;
    default:
        actWrite(a, "ROrvMac\r");
        actWrite(a, "IPCFG\r");
        actPrint(a, "Get all value from KVD%d modules.\r\n", s->moduleNo);
        for (const char *q : statusQueries)
            actWrite(a, q);
        s->sendPending = 0;
        s->waitStatus = 1;
        if (s->moduleNo == 5)
            endB(s, a);
        break;
    }
}

void linkOnQuietTick(LinkState *s, LinkActions *a)
{
    if (s->ended)
        return;
    s->busyMs = 0;
    if (s->waitMac == 1 && s->rxPending == 1) {
        // updateMAC must run first: advance empties recvBuf and changes moduleNo, and it reads
        // both.
        updateMAC(s, a);
        advance(s, a);
    } else if (s->waitVersion == 1 && s->rxPending == 1) {
        judgeVersion(s, a);
    } else if (s->waitProvision == 1 && s->rxPending == 1) {
        judgeProvision(s, a);
    } else if (s->waitStatus == 1 && s->rxPending == 1) {
        judgeStatus(s, a);
    } else {
        idleTick(s, a);
    }
}

void linkOnBusy(LinkState *s, int elapsedMs, LinkActions *a)
{
    if (s->ended || !awaiting(s) || elapsedMs < 0)
        return;
    // Compared by subtraction so that a huge elapsedMs cannot overflow the sum. With busyMs at
    // 1500, a wait of 600 ms covers the 500 left and counts as a quiet tick; one of 400 ms makes
    // 1900.
    if (elapsedMs >= LINK_BUSY_TICK_MS - s->busyMs)
        s->busyMs = LINK_BUSY_TICK_MS;
    else
        s->busyMs += elapsedMs;
    if (s->busyMs >= LINK_BUSY_TICK_MS)
        linkOnQuietTick(s, a);
}

void linkNoPort(LinkState *s, LinkActions *a)
{
    actValue(a, ACT_START_KEEPER, 0);
    actPrint(a, "Module link pass abandoned: the serial port cannot be opened.\r\n");
    actValue(a, ACT_END, 1);
    s->ended = 1;
}

void linkSelectorFailed(LinkState *s, int channel, int outcome, LinkActions *a)
{
    char why[64];
    if (outcome == SELECTOR_HUNG)
        snprintf(why, sizeof(why), "did not end within %d ms", LINK_SELECTOR_BOUND_MS);
    else
        snprintf(why, sizeof(why), "%s",
                 outcome == SELECTOR_INCOMPLETE ? "was cut short by a signal" : "cannot be run");
    actValue(a, ACT_START_KEEPER, 0);
    actPrint(a, "Module link pass abandoned: the channel selector \"/mnt/mtd/bin/gpio_demo %d\" %s.\r\n", channel,
             why);
    actValue(a, ACT_END, 1);
    s->ended = 1;
}

// The lasting result is the module's flag, which writeKVDWithCase reads two phases later. Only a
// non-empty first line without the expected address sets it; a text without CR LF, or of line ends
// alone, leaves it at 0.
void updateMAC(LinkState *s, LinkActions *a)
{
    int n = s->moduleNo;
    char tmpBuf[128];
    copyTmp(s, tmpBuf);
    if (strstr(tmpBuf, "\r\n") == nullptr) {
        actPrint(a, "\x1b[0;36m -_- Get wrong KVD%d MAC! \x1b[m \r\n", n);
        return;
    }
    actPrint(a, "++++++[updateMAC] tmpBuf=%s, strlen(tmpBuf)=%d\n", tmpBuf, (int)strlen(tmpBuf));
    char strMAC[128];
    firstLine(tmpBuf, strMAC, sizeof(strMAC));
    if (strMAC[0] == '\0') {
        actPrint(a, "\x1b[0;36m ^_^ Get correct KVD%d MAC! \x1b[m \r\n", n);
        return;
    }
    actPrint(a, "++++++[updateMAC] strMAC=%s, strlen(strMAC)=%d\n", strMAC, (int)strlen(strMAC));
    actPrint(a, "@@@KVD%d MAC %s\r\n", n, strMAC);
    if (strstr(strMAC, kvdMacText[moduleIndex(n)]) != nullptr) {
        actPrint(a, "\x1b[0;36m ^_^ Get correct KVD%d MAC! \x1b[m \r\n", n);
        return;
    }
    if (n == 1)
        actPrint(a, "KVD%d MAC incorrect.\r\n", n);
    *macFlag(s, n) = 1;
    actPrint(a, "\x1b[0;36m -_- Get wrong KVD%d MAC! \x1b[m \r\n", n);
}

void writeKVDWithCase(LinkState *s, LinkActions *a)
{
    for (int n = 1; n <= KVD_MODULE_COUNT; ++n) {
        if (*macFlag(s, n) == 1 && s->cmdIndex >= 0 && s->cmdIndex < KVD_CMD_COUNT)
            actWrite(a, cmdStr[s->cmdIndex]);
        else
            actPrint(a, "[%s] [%d] KVD%d MAC already set.\r\n ", "writeKVDWithCase",
                     macAlreadySetPlace[n - 1], s->moduleNo);
        for (int i = 0; i < 3; ++i) {
            s->cmdIndex++;
            if (s->cmdIndex < KVD_CMD_COUNT)
                actWrite(a, cmdStr[s->cmdIndex]);
        }
        if (n < KVD_MODULE_COUNT) {
            s->cmdIndex++;
            s->moduleNo++;
            actSelect(a, s->moduleNo);
        }
    }
}
