// Module report translation: the status reply of one module, line by line,
// into configuration store documents.
#include "reportTranslation.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"

namespace {

// Letters name a module's outputs, as in hdmiOutA or analogOutA for module 1, while its HDMI input
// and board test entries use the number 1 to 4.
const char *const outputLetter[4] = {"A", "B", "C", "D"};

// Modules 1 to 4; any other number counts as module 4.
int moduleIndex(int module)
{
    // Maps to an index of 0 to 3, so outputLetter is not read out of bounds: module 2 gives 1,
    // while 0 or 9 gives 3.
    return module >= 1 && module <= 4 ? module - 1 : 3;
}

// Copies src into dst, cut to the field on purpose (dst always terminated).
void copyCut(char *dst, size_t size, const char *src)
{
    // The size must be at least 1, as size - 1 would wrap round at zero. strnlen stops at the
    // limit, so a long src is not scanned to its end.
    size_t len = strnlen(src, size - 1);
    memcpy(dst, src, len);
    dst[len] = '\0';
}

// Output cursor over the caller's array: count is both the number of finished documents and the
// index of the next free slot.
struct DocList {
    TranslateDoc *docs;
    int max;
    int count;
};

// Formats straight into the next free slot and raises count only at the end, so a document that
// fails to format leaves its slot to be reused. The format attribute counts parameters from 1: the
// template is the fourth, its values start at the fifth.
__attribute__((format(printf, 4, 5))) void addDoc(DocList *l, const char *marker, int announce,
                                                    const char *format, ...)
{
    if (l->count >= l->max)
        return;
    TranslateDoc *d = &l->docs[l->count];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(d->doc, sizeof(d->doc), format, ap);
    va_end(ap);
    if (n < 0 || n >= (int)sizeof(d->doc))
        return; // a cut document would not be JSON; the templates never get near 511
    // Only the pointer is kept, so a marker must outlive the document; the callers here pass
    // string literals or null.
    d->marker = marker;
    d->announce = announce;
    l->count++;
}

// atoi of the text that starts the key's length into the line, read from at
// most 31 characters.
int numberAfter(const char *line, const char *key)
{
    // The key's text is not compared here; callers look for it first. With "BASS1 " the skip is 6,
    // so "BASS1 -4" yields -4.
    size_t skip = strlen(key);
    if (strlen(line) < skip)
        return 0;
    char number[32];
    copyCut(number, sizeof(number), line + skip);
    // strtol gives 0 when no digits follow and stops at the first other character. Where long is
    // wider than int, the clamps below keep the conversion to int from changing the value.
    long v = strtol(number, nullptr, 10);
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    return (int)v;
}

// Both audio templates take the output letter, the control's name and an integer, in that order; a
// change to one must keep the arguments of its addDoc calls in step.
const char *const analogTpl =
    "{\"audio\":{\"audOut\":{\"analogOut\":{\"analogOut%s\":{\"audioSinkControl\":{\"%s\":%d}}}}}}";
const char *const opticalTpl =
    "{\"audio\":{\"audOut\":{\"opticalOut\":{\"opticalOut%s\":{\"audioSinkControl\":{\"%s\":%d}}}}}}";

} // namespace

// The groups below are independent tests, so one line can fill several documents, and their order
// here is the order they are sent in. A line that matches nothing yields 0.
int translateLine(const char *line, int moduleNo, TranslateDoc *docs, int maxDocs)
{
    DocList l = {docs, maxDocs, 0};
    int i = moduleIndex(moduleNo);
    int num = i + 1;
    const char *letter = outputLetter[i];

    // Switch-like reports are compared whole and with case, so a trailing blank is enough to make
    // a line unrecognised.
    if (strcmp(line, "HDCPSet1 on") == 0)
        addDoc(&l, "user_config_update HDCPSet1 1\r", 0,
               "{\"video\":{\"vidIn\":{\"hdmiIn\":{\"hdmiIn%d\":{\"hdcpSet\": \"%s\"}}}}}", num, "on");
    else if (strcmp(line, "HDCPSet1 off") == 0)
        addDoc(&l, "user_config_update HDCPSet1 1\r", 0,
               "{\"video\":{\"vidIn\":{\"hdmiIn\":{\"hdmiIn%d\":{\"hdcpSet\": \"%s\"}}}}}", num, "off");

    if (strcmp(line, "AudioOut1 on") == 0)
        addDoc(&l, nullptr, 0, "{\"video\":{\"vidOut\":{\"hdmiOut\":{\"hdmiOut%s\":{\"audioMute\":%s}}}}}",
               letter, "false");
    else if (strcmp(line, "AudioOut1 off") == 0)
        addDoc(&l, nullptr, 1, "{\"video\":{\"vidOut\":{\"hdmiOut\":{\"hdmiOut%s\":{\"audioMute\":%s}}}}}",
               letter, "true");

    // The report says whether sound is on while the store holds a mute flag, so the word is
    // inverted: "VOUTMute1 on" from module 3 writes mute false to analogOutC and opticalOutC.
    if (strcmp(line, "VOUTMute1 on") == 0 || strcmp(line, "VOUTMute1 off") == 0) {
        bool on = strcmp(line, "VOUTMute1 on") == 0;
        const char *word = on ? "false" : "true";
        addDoc(&l, on ? "user_config_update VOUTMute1 1\r" : "user_config_update VOUTMute1 3\r", 0,
               "{\"audio\":{\"audOut\":{\"analogOut\":{\"analogOut%s\":{\"audioSinkControl\":{\"mute\":%s}}}}}}",
               letter, word);
        addDoc(&l, on ? "user_config_update VOUTMute1 1.1\r" : "user_config_update VOUTMute1 4\r", 0,
               "{\"audio\":{\"audOut\":{\"opticalOut\":{\"opticalOut%s\":{\"audioSinkControl\":{\"mute\":%s}}}}}}",
               letter, word);
    }

    if (strstr(line, "PrefTimg ") != nullptr)
        addDoc(&l, "user_config_update PrefTimg\r", 0,
               "{\"video\":{\"vidIn\":{\"hdmiIn\":{\"hdmiIn%d\":{\"prefTimg\": %d}}}}}", num,
               numberAfter(line, "PrefTimg "));
    if (strstr(line, "VOUT1 ") != nullptr) {
        int v = numberAfter(line, "VOUT1 ");
        addDoc(&l, "user_config_update VOUT1 1\r", 0, analogTpl, letter, "volume", v);
        addDoc(&l, "user_config_update VOUT1 2\r", 0, opticalTpl, letter, "volume", 3);
    }
    // One reading goes to both audio outputs: "BASS1 5" from module 2 sets bass 5 on analogOutB,
    // then on opticalOutB.
    if (strstr(line, "BASS1 ") != nullptr) {
        int v = numberAfter(line, "BASS1 ");
        addDoc(&l, "user_config_update BASS1 1\r", 0, analogTpl, letter, "bass", v);
        addDoc(&l, "user_config_update BASS1 2\r", 0, opticalTpl, letter, "bass", v);
    }
    if (strstr(line, "TREBLE1 ") != nullptr) {
        int v = numberAfter(line, "TREBLE1 ");
        addDoc(&l, "user_config_update TREBLE1 1\r", 0, analogTpl, letter, "treble", v);
        addDoc(&l, "user_config_update TREBLE1 2\r", 0, opticalTpl, letter, "treble", v);
    }

    if (strcmp(line, "DSP Wake") == 0)
        addDoc(&l, "user_config_update DSP Wake\r", 0,
               "{\"system\":{\"boardTest\":{\"module%d\":{\"dspStatus\":%s}}}}", num, "true");
    else if (strcmp(line, "DSP Dead...reset") == 0)
        addDoc(&l, "user_config_update DSP Dead...reset\r", 0,
               "{\"system\":{\"boardTest\":{\"module%d\":{\"dspStatus\":%s}}}}", num, "false");
    return l.count;
}

void updateCommand(const char *line, int moduleNo)
{
    // A line yields seven documents at most, when it holds all four numeric keys, so KVD_MAX_DOCS
    // leaves room to spare. A new group of documents must still fit that limit.
    TranslateDoc docs[KVD_MAX_DOCS];
    int count = translateLine(line, moduleNo, docs, KVD_MAX_DOCS);
    for (int i = 0; i < count; ++i) {
        if (docs[i].announce)
            printf("[%s] [%d] jsonAudioOut1: %s\r\n", "updateCommand", 148, docs[i].doc);
        // The update is called for each document, with or without a marker, and a refusal does not
        // stop the ones after it.
        if (user_config_update(docs[i].doc) != 0 && docs[i].marker != nullptr)
            printf("%s\n", docs[i].marker);
    }
}

int updateValuetoJSON(int moduleNo, const char *text)
{
    if (text == nullptr)
        return -1;
    printf("[%s] [%d] Update status JSON starts.\r\n", "updateValuetoJSON", 306);
    printf("[%s] [%d] recvBuf: %s\r\n", "updateValuetoJSON", 307, text);
    printf("\r\n\r\n[%s] [%d] No update JSON in here\r\n\r\n\r\n", "updateValuetoJSON", 309);
    char readBuf[1024];
    // Works on a private copy of at most 1023 characters; reply text beyond that is not
    // translated, and a line crossing the limit is cut there.
    copyCut(readBuf, sizeof(readBuf), text);
    printf("[%s] [%d] readBuf: %s\r\n", "updateValuetoJSON", 330, readBuf);
    const char *p = readBuf;
    while (*p != '\0') {
        // Skipping a whole run of CR and LF makes "\r\n" one separator and drops blank lines:
        // "VOUT1 9\r\n\r\nDSP Wake\r\n" gives just two lines.
        p += strspn(p, "\r\n");
        size_t len = strcspn(p, "\r\n");
        // Zero length after the skip means that only separators were left, so the text is done.
        if (len == 0)
            break;
        char handleBuf[1024];
        size_t keep = len < sizeof(handleBuf) - 1 ? len : sizeof(handleBuf) - 1;
        memcpy(handleBuf, p, keep);
        handleBuf[keep] = '\0';
        if (__logLevels[8].enable)
            __printLog(8, "[%s] [%d] handleBuf: %s, size: %d\r\n", "updateValuetoJSON", 335, handleBuf,
                       (int)strlen(handleBuf));
        // The line has its own terminated buffer because translateLine compares whole strings and
        // would otherwise see the rest of the reply.
        updateCommand(handleBuf, moduleNo);
        p += len;
    }
    return 0;
}
