/*
 * Module report translation: a module's status reply, cut into lines, each
 * recognised line turned into configuration store documents.
 */
#ifndef MODULELINK_REPORTTRANSLATION_H
#define MODULELINK_REPORTTRANSLATION_H

#define KVD_DOC_SIZE 512
struct TranslateDoc {
    char doc[KVD_DOC_SIZE];
    const char *marker; /* printed as a line when the store refuses; may be null */
    int announce;       /* print the jsonAudioOut1 line before sending */
};
#define KVD_MAX_DOCS 16
/* Pure: the documents one reply line yields for a module, in order. Returns
 * the count. */
int translateLine(const char *line, int moduleNo, struct TranslateDoc *docs, int maxDocs);
/* Translates one line into configuration store updates. */
void updateCommand(const char *line, int moduleNo);
/* Splits a module's status reply into lines and translates each; -1 when no
 * text is given, 0 otherwise. */
int updateValuetoJSON(int moduleNo, const char *text);

#endif
