/*
 * Version publication: the controller's versions from the factory data and
 * each KVD module's CPU identifier, boot version and normalised firmware
 * version, written once into the status store at start-up.
 */
#ifndef CONSOLEKEEPER_VERSIONS_H
#define CONSOLEKEEPER_VERSIONS_H

#include <stddef.h>

#include "kvdmodules.h"

#define VERSION_TEXT_SIZE 16 /* a version text: at most 15 characters */
#define DOCUMENT_SIZE 256    /* a status-store document: at most 255 characters */

/* Splits a raw module version ("1.2.15") at its dots. -1: no text; 1: more
 * than three pieces (all three components set to 0); 0: otherwise, with the
 * components that no piece supplied left as they were. */
int parsingVersion(const char *raw, int *major, int *minor, int *patch);

/* Rebuilds the display form of a module version into out (16 bytes). 0: the
 * text is written; -1: the components are not acceptable (out untouched). */
int generateVersion(char *out, int major, int minor, int patch);

/* Reads the four raw module versions from the status store and fills the
 * firmware texts (normalised) and the boot texts; every argument is a
 * writable 16-byte text. */
void initVersion(char *fw1, char *fw2, char *fw3, char *fw4, char *boot1, char *boot2,
                 char *boot3, char *boot4);

/* Writes the controller's application and boot loader versions. */
void initMasterProcess(void);

/* Publishes every module's CPU identifier, boot version and firmware
 * version. */
void initProcess(void);

/* Writes text into out as the inside of a JSON string (quotes, backslashes
 * and control characters escaped). 0 on success; -1 when it does not fit
 * (out then holds an empty string). */
int jsonEscape(char *out, size_t outSize, const char *text);

/* Fills a document template with a text escaped as a JSON string: for
 * module 1..4 a module template that takes the module's number and then the
 * text ("...mcu%d...\"%s\"..."), for module 0 a controller template that
 * takes the text alone ("...\"%s\"..."). 0 on success; -1 when the document
 * would not fit (out then holds an empty string). */
int fillStringDocument(char *out, size_t outSize, const char *tmpl, int module, const char *text);

/* Document templates of the status keys written at start-up. */
extern const char *const APP_MAIN_TEMPLATE;
extern const char *const BOOT_MAIN_TEMPLATE;
extern const char *const MCU_CPU_ID_TEMPLATE;
extern const char *const MCU_BOOT_VERSION_TEMPLATE;
extern const char *const MCU_VERSION_TEMPLATE;

#endif
