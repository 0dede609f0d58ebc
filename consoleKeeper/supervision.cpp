// Console supervision: the pure judgement of a cycle.
#include "supervision.h"

#include <stdio.h>
#include <string.h>

#define CLIENT_1 "/mnt/mtd/bin/telnet_client " KVD_ADDRESS(1) " 01"
#define CLIENT_2 "/mnt/mtd/bin/telnet_client " KVD_ADDRESS(2) " 02"
#define CLIENT_3 "/mnt/mtd/bin/telnet_client " KVD_ADDRESS(3) " 03"
#define CLIENT_4 "/mnt/mtd/bin/telnet_client " KVD_ADDRESS(4) " 04"

// The start command is the text looked for with " &" after it, so the shell
// leaves the client running in the background.
const struct ConsoleClient consoleClients[KVD_MODULE_COUNT] = {
    {CLIENT_1 " &", CLIENT_1, "telnet_client 01 fail\r"},
    {CLIENT_2 " &", CLIENT_2, "telnet_client 02 fail\r"},
    {CLIENT_3 " &", CLIENT_3, "telnet_client 03 fail\r"},
    {CLIENT_4 " &", CLIENT_4, "telnet_client 04 fail\r"},
};

static_assert(LOOK_FOR_MAX <= SELF_LOOK_MAX, "the scan's tail holds every text looked for");
static_assert(sizeof(CLIENT_1) <= LOOK_FOR_MAX && sizeof(CLIENT_2) <= LOOK_FOR_MAX &&
                  sizeof(CLIENT_3) <= LOOK_FOR_MAX && sizeof(CLIENT_4) <= LOOK_FOR_MAX,
              "the listing scan keeps too short a tail for the texts looked for");

int ownCommandLine(int argc, char *const argv[], char *out, size_t outSize)
{
    size_t size = outSize < SELF_LOOK_MAX ? outSize : SELF_LOOK_MAX;
    if (size == 0)
        return -1;
    out[0] = '\0';
    if (argc < 1 || argv[0] == nullptr || strchr(argv[0], '/') == nullptr)
        return -1;
    size_t used = 0;
    for (int i = 0; i < argc && argv[i] != nullptr && used + 1 < size; ++i) {
        if (i > 0)
            out[used++] = ' ';
        for (const char *p = argv[i]; *p != '\0' && used + 1 < size; ++p)
            out[used++] = *p;
    }
    out[used] = '\0';
    return 0;
}

void listingScanStart(struct ListingScan *scan, const char *self)
{
    memset(scan, 0, sizeof(*scan));
    scan->self = self != nullptr ? self : "";
}

static int contains(const char *data, size_t length, const char *text)
{
    size_t textLength = strlen(text);
    if (textLength == 0 || textLength > length)
        return textLength == 0;
    for (size_t i = 0; i + textLength <= length; ++i) {
        if (data[i] == text[0] && memcmp(data + i, text, textLength) == 0)
            return 1;
    }
    return 0;
}

enum LineState {
    LINE_START = 0, /* at the start of a line, or in its leading blanks */
    LINE_DIGITS,    /* in the leading digits */
    LINE_REST,      /* judged: the rest of the line does not matter */
};

// A process line begins, after optional blanks, with the process id and a
// blank ("  611 root      1234 S    /mnt/mtd/bin/..."); the header line and
// anything else do not.
static void countProcessLines(struct ListingScan *scan, const char *piece, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        char c = piece[i];
        if (c == '\n') {
            scan->lineState = LINE_START;
        } else if (scan->lineState == LINE_START) {
            if (c >= '0' && c <= '9')
                scan->lineState = LINE_DIGITS;
            else if (c != ' ' && c != '\t')
                scan->lineState = LINE_REST;
        } else if (scan->lineState == LINE_DIGITS && !(c >= '0' && c <= '9')) {
            if (c == ' ' || c == '\t')
                scan->processLines++;
            scan->lineState = LINE_REST;
        }
    }
}

// Every match that ends in the new piece starts at most SELF_LOOK_MAX - 2
// characters before it, so the kept tail plus the piece holds it whole.
void listingScanPiece(struct ListingScan *scan, const char *piece, size_t length)
{
    countProcessLines(scan, piece, length);
    while (length > 0) {
        size_t take = length < LISTING_PIECE_MAX ? length : LISTING_PIECE_MAX;
        char window[SELF_LOOK_MAX + LISTING_PIECE_MAX];
        memcpy(window, scan->tail, scan->tailLength);
        memcpy(window + scan->tailLength, piece, take);
        size_t windowLength = scan->tailLength + take;
        for (int m = 0; m < KVD_MODULE_COUNT; ++m) {
            if (!scan->found[m] && contains(window, windowLength, consoleClients[m].lookFor))
                scan->found[m] = 1;
        }
        if (!scan->selfFound && scan->self[0] != '\0' && contains(window, windowLength, scan->self))
            scan->selfFound = 1;
        size_t keep = windowLength < SELF_LOOK_MAX - 1 ? windowLength : SELF_LOOK_MAX - 1;
        memmove(scan->tail, window + windowLength - keep, keep);
        scan->tailLength = keep;
        piece += take;
        length -= take;
    }
}

int listingJudged(int ran, const struct ListingScan *scan)
{
    return ran && scan->processLines > 0 && scan->selfFound;
}

enum ModuleCheck moduleCheck(int judged, int found, int flag)
{
    if (!judged)
        return CHECK_NOTHING; // no listing: nothing to judge this cycle
    if (!found)
        return CHECK_RESTART;
    return flag ? CHECK_NOTHING : CHECK_SET_READY;
}

int buildReadyDocument(char *out, size_t outSize, int module, int ready)
{
    int n = snprintf(out, outSize, "{\"system\":{\"slaveMcu\":{\"module%d\":{\"isReady\":%s}}}}",
                     module, ready ? "true" : "false");
    if (n < 0 || n >= (int)outSize) {
        if (outSize > 0)
            out[0] = '\0';
        return -1;
    }
    return 0;
}
