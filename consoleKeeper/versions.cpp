// Version publication. parsingVersion and generateVersion are pure; the other
// routines read the factory data and the status store and write documents.
#include "versions.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"

// Turns version texts into small JSON documents and merges each into the status store with its own
// update. Every text takes the same path: fillStringDocument escapes it through jsonEscape, places
// it in one of these templates, and the result goes to user_status_update. Controller texts come
// from the factory records; module firmware texts come from the status store and pass through
// parsingVersion and generateVersion first. A failure is printed or logged and the remaining texts
// are still handled. The templates are printf formats, so their placeholders must match the
// arguments fillStringDocument passes.
const char *const APP_MAIN_TEMPLATE = "{\"device\":{\"deviceVersion\":{\"appMain\":\"%s\"}}}";
const char *const BOOT_MAIN_TEMPLATE = "{\"device\":{\"deviceVersion\":{\"bootMain\":\"%s\"}}}";
const char *const MCU_CPU_ID_TEMPLATE =
    "{\"device\":{\"deviceVersion\":{\"others\":{\"mcu%d\":{\"cpuID\":\"%s\"}}}}}";
const char *const MCU_BOOT_VERSION_TEMPLATE =
    "{\"device\":{\"deviceVersion\":{\"others\":{\"mcu%d\":{\"bootVersion\":\"%s\"}}}}}";
const char *const MCU_VERSION_TEMPLATE =
    "{\"device\":{\"deviceVersion\":{\"others\":{\"mcu%d\":{\"version\":\"%s\"}}}}}";

static const char *const MODULE_CPU_ID = "1830";
// Published alike for all modules, as is the CPU identifier above; neither is read from a module.
static const char *const MODULE_BOOT_VERSION = "1.0.00";
// Stands in for a firmware version whose components generateVersion refuses.
static const char *const REJECTED_VERSION = "0.0.00";

// Copies a text into a 16-byte version text; longer texts are cut to 15
// characters.
static void copyVersionText(char *out, const char *text)
{
    if (snprintf(out, VERSION_TEXT_SIZE, "%s", text) >= VERSION_TEXT_SIZE) {
        // cut on purpose: a version text holds 15 characters
    }
}

// The usual decimal conversion of the leading digits of a piece (leading
// blanks and a sign accepted), held to the range of a 32-bit integer.
static int pieceValue(const char *piece)
{
    // Conversion stops at the first character that is not a digit, so the piece may be followed by
    // the rest of the version: "2.15" gives 2. A piece without leading digits gives 0.
    long value = strtol(piece, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return (int)value;
}

// Walks the text once, storing the first three pieces and merely counting later ones. A run of
// dots separates like a single dot and dots at either end add no piece, so "1..2" gives 1 and 2
// with patch 0.
int parsingVersion(const char *raw, int *major, int *minor, int *patch)
{
    if (raw == nullptr)
        return -1;
    int *components[3] = {major, minor, patch};
    int pieces = 0;
    const char *p = raw;
    for (;;) {
        while (*p == '.')
            ++p;
        if (*p == '\0')
            break;
        if (pieces < 3)
            *components[pieces] = pieceValue(p);
        ++pieces;
        while (*p != '.' && *p != '\0')
            ++p;
    }
    if (pieces == 2) {
        *patch = 0;
        return 0;
    }
    // The first three pieces are already stored by now, so they are cleared again.
    if (pieces > 3) {
        *major = 0;
        *minor = 0;
        *patch = 0;
        return 1;
    }
    // Also reached with no piece or just one. The caller should therefore preset the components,
    // as initVersion does with zeros.
    return 0;
}

// Example: 1.2.15 becomes 1.0.05, since 2 is taken from the minor and 10 from the patch. From
// major 2 upwards the numbers stay as they are, so 2.1.7 becomes 2.1.07.
int generateVersion(char *out, int major, int minor, int patch)
{
    if (major == 1) {
        // Module firmware of the 1.x line counts its minor from 2 and its
        // patch from 10.
        if (minor < 2 || patch < 10) {
            printf("[%s] [%d] Has a wrong kvd fw version\n", "generateVersion", 61);
            return -1;
        }
        minor -= 2;
        patch -= 10;
    } else if (major <= 0) {
        printf("[%s] [%d] Has a wrong kvd fw version\n", "generateVersion", 79);
        return -1;
    }
    char text[VERSION_TEXT_SIZE];
    // A patch of 9 or less gets a leading zero; larger ones are printed as they are.
    int n = patch > 9 ? snprintf(text, sizeof(text), "%d.%d.%d", major, minor, patch)
                      : snprintf(text, sizeof(text), "%d.%d.0%d", major, minor, patch);
    if (n < 0)
        return -1;
    if (n >= (int)sizeof(text)) {
        // cut on purpose: the display form holds 15 characters
    }
    memcpy(out, text, sizeof(text));
    printf("[%s] [%d] result=%s\n", "generateVersion", 125, out);
    return 0;
}

void initVersion(char *fw1, char *fw2, char *fw3, char *fw4, char *boot1, char *boot2,
                 char *boot3, char *boot4)
{
    char *fw[KVD_MODULE_COUNT] = {fw1, fw2, fw3, fw4};
    char *boot[KVD_MODULE_COUNT] = {boot1, boot2, boot3, boot4};

    json_token *token = user_status_query_to_json_token("{\"device\":{}}");
    // Returning here leaves all eight texts untouched, boot versions included. initProcess zeroes
    // them beforehand, so they then read as empty strings.
    if (token == nullptr) {
        // Gives perror a real error to report when the failed query left errno at 0.
        if (errno == 0)
            errno = EIO;
        perror("initVersion:get_file_data_to_json");
        return;
    }
    for (int n = 0; n < KVD_MODULE_COUNT; ++n) {
        int major = 0, minor = 0, patch = 0;
        char key[64];
        if (snprintf(key, sizeof(key), "device.deviceVersion.others.mcu%d.version", n + 1) >=
            (int)sizeof(key))
            continue; // cannot happen: the key has a fixed length
        const char *raw = json_token_object_walk_get_string(token, key, "");
        if (parsingVersion(raw, &major, &minor, &patch) != 0)
            continue; // no text, or more than three pieces: stays empty
        char scratch[VERSION_TEXT_SIZE] = "";
        if (generateVersion(scratch, major, minor, patch) == 0)
            copyVersionText(fw[n], scratch);
        else
            copyVersionText(fw[n], REJECTED_VERSION);
    }
    for (int n = 0; n < KVD_MODULE_COUNT; ++n)
        copyVersionText(boot[n], MODULE_BOOT_VERSION);
    json_token_ref_put(token);
}

// Escapes one byte at a time into piece, then appends it only if it fits whole, so an escape
// sequence is never split.
int jsonEscape(char *out, size_t outSize, const char *text)
{
    if (out == nullptr || outSize == 0)
        return -1;
    size_t used = 0;
    // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, are copied unchanged. As
    // signed values they would be negative and fall into the control character branch.
    for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; ++p) {
        char piece[8];
        switch (*p) {
        case '"': snprintf(piece, sizeof(piece), "\\\""); break;
        case '\\': snprintf(piece, sizeof(piece), "\\\\"); break;
        case '\n': snprintf(piece, sizeof(piece), "\\n"); break;
        case '\r': snprintf(piece, sizeof(piece), "\\r"); break;
        case '\t': snprintf(piece, sizeof(piece), "\\t"); break;
        case '\b': snprintf(piece, sizeof(piece), "\\b"); break;
        case '\f': snprintf(piece, sizeof(piece), "\\f"); break;
        default:
            if (*p < 0x20)
                snprintf(piece, sizeof(piece), "\\u%04x", (unsigned)*p);
            else {
                piece[0] = (char)*p;
                piece[1] = '\0';
            }
        }
        size_t len = strlen(piece);
        // Equality fails too, because the terminator needs a byte: with outSize 4 and used 2, a
        // two-character escape is refused.
        if (used + len >= outSize) {
            out[0] = '\0';
            return -1;
        }
        memcpy(out + used, piece, len);
        used += len;
    }
    out[used] = '\0';
    return 0;
}

int fillStringDocument(char *out, size_t outSize, const char *tmpl, int module, const char *text)
{
    char value[DOCUMENT_SIZE];
    if (jsonEscape(value, sizeof(value), text) != 0) {
        out[0] = '\0';
        return -1;
    }
    // The text is passed as an argument and not as part of the format, so a percent sign in it
    // stays literal.
    int n = module > 0 ? snprintf(out, outSize, tmpl, module, value) : snprintf(out, outSize, tmpl, value);
    if (n < 0 || n >= (int)outSize) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

// Writes one factory text at its key. A text whose document would not fit is
// not written (a cut document would carry a different value).
static void publishFactoryText(const char *tmpl, const char *record, const char *text, int place)
{
    char document[DOCUMENT_SIZE];
    if (fillStringDocument(document, sizeof(document), tmpl, 0, text) != 0) {
        printf("[%s] [%d] %s does not fit its document, not written\r\n", "initMasterProcess",
               place, record);
        return;
    }
    if (user_status_update(document) != 0)
        printf("user_status_update\r\n");
}

// Presence is judged by the pointer and not by the return value. The two records are independent:
// a missing one does not hold back the other.
void initMasterProcess(void)
{
    char *text = nullptr;
    factory_read_data("AppImgVer", &text);
    if (text != nullptr) {
        publishFactoryText(APP_MAIN_TEMPLATE, "AppImgVer", text, 370);
        free(text);
    }
    // Without this reset, a read that leaves text alone would have the freed first buffer
    // published and freed again.
    text = nullptr;
    factory_read_data("BootVer", &text);
    if (text != nullptr) {
        printf("[%s] [%d] \r\n", "initMasterProcess", 374);
        publishFactoryText(BOOT_MAIN_TEMPLATE, "BootVer", text, 376);
        free(text);
    }
}

static void writeModuleText(const char *tmpl, int module, const char *text)
{
    char document[DOCUMENT_SIZE];
    // The update is skipped when the document could not be built. Both failures end in the same
    // log line, and the caller is not told.
    if (fillStringDocument(document, sizeof(document), tmpl, module, text) != 0 ||
        user_status_update(document) != 0) {
        if (__logLevels[5].enable)
            __printLog(5, "user_config_update");
    }
}

void initProcess(void)
{
    char fw[KVD_MODULE_COUNT][VERSION_TEXT_SIZE];
    char boot[KVD_MODULE_COUNT][VERSION_TEXT_SIZE];
    // Makes each text a valid empty string for the cases where initVersion leaves it unfilled.
    memset(fw, 0, sizeof(fw));
    memset(boot, 0, sizeof(boot));
    initVersion(fw[0], fw[1], fw[2], fw[3], boot[0], boot[1], boot[2], boot[3]);

    printf("[%s] [%d] FW kvd1=%s, kvd2=%s, kvd3=%s, kvd4=%s\n", "initProcess", 400, fw[0], fw[1],
           fw[2], fw[3]);
    printf("[%s] [%d] Boot kvd1=%s, kvd2=%s, kvd3=%s, kvd4=%s\n", "initProcess", 401, boot[0],
           boot[1], boot[2], boot[3]);

    for (int n = 0; n < KVD_MODULE_COUNT; ++n)
        writeModuleText(MCU_CPU_ID_TEMPLATE, n + 1, MODULE_CPU_ID);
    for (int n = 0; n < KVD_MODULE_COUNT; ++n)
        writeModuleText(MCU_BOOT_VERSION_TEMPLATE, n + 1, boot[n]);
    // Replaces the text at the same key initVersion read, so all reading has to be finished before
    // this loop.
    for (int n = 0; n < KVD_MODULE_COUNT; ++n)
        writeModuleText(MCU_VERSION_TEMPLATE, n + 1, fw[n]);
}
