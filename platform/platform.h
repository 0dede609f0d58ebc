/*
 * The controller's platform services: configuration store, status store,
 * JSON tokens, event bus, factory data store and application logger.
 *
 * C-callable; nothing here throws. Every call that can fail reports it
 * through its result (and a line on standard error where a reason is known)
 * and sets errno, so a perror-style report always names the reason: EINVAL
 * for bad arguments, a document or query that is not a JSON object, or an
 * unusable board root; EIO for a tree file that is not JSON; EMSGSIZE for an
 * oversized event payload; ENOTCONN for an event-bus connection whose folder
 * is gone (dispatch and subscribe); EINVAL for a log level outside 0-9; ENOMEM when memory runs out; otherwise the errno of the system
 * call that failed.
 *
 * Where the platform keeps its files (all under the board root, see
 * boardroot.h):
 *   /mnt/mtd/platform/config.json     configuration store (persistent)
 *   /mnt/mtd/platform/factory/NAME    factory records, one file per record
 *   /tmp/platform/status.json         status store (volatile)
 *   /tmp/platform/bus/                event bus subscriber queues
 */
#ifndef PLATFORM_PLATFORM_H
#define PLATFORM_PLATFORM_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- JSON tokens ---------------------------------------------------------
 * A token is a reference-counted handle to a JSON value. A query returns a
 * token holding the query document with its innermost empty object filled
 * from the tree: querying "{\"system\":{}}" gives {"system":{...}}, so key
 * paths passed to the walk calls start at the root ("system.update...").
 * A query of a branch that does not exist in the tree gives a token of the
 * query document itself (an empty branch), so every walk gives its fallback.
 * The query "{}" gives the whole tree. Only a failed store (unreadable file, query that is not a JSON object)
 * gives a null token.
 */
typedef struct json_token json_token;

/* A token of a JSON text that is an object (one reference), or null when the
 * text is no JSON object (or memory is short). */
json_token *json_token_parse(const char *text);

/* In the dotted paths below a name of decimal digits steps into an array at
 * that index ("modules.0.upload"); any other name steps into an object. */

/* 1 or 0 for the boolean at the dotted path; fallback when the path is absent
 * or the value there is not a boolean. */
int json_token_object_walk_get_boolean(json_token *token, const char *path, int fallback);
/* The string at the path (valid until the token is released), or fallback
 * when absent or not a string. */
const char *json_token_object_walk_get_string(json_token *token, const char *path,
                                              const char *fallback);
/* The integer at the path, or fallback when absent or not an integer. */
long long json_token_object_walk_get_integer(json_token *token, const char *path, long long fallback);
/* Sets a string at the path, creating the objects on the way. 0 on success. */
int json_token_object_walk_set_string(json_token *token, const char *path, const char *text);
/* The whole document as compact JSON text, valid until the token is released
 * or changed. */
const char *json_token_to_string(json_token *token);
/* Gives one reference back; the token is freed with the last one. */
void json_token_ref_put(json_token *token);
/* Takes one more reference. */
json_token *json_token_ref_get(json_token *token);

/* ---- Configuration store (persistent) and status store (volatile) -------
 * An update merges a document into the tree: objects merge key by key, any
 * other value (string, number, boolean, null, array) replaces what stood at
 * its key. Updates from several processes are serialised by a lock; the tree
 * file is replaced atomically. 0 on success.
 */
int user_config_update(const char *document);
json_token *user_config_query_to_json_token(const char *query);

int user_status_update(const char *document);
json_token *user_status_query_to_json_token(const char *query);
/* The document names one leaf; *value gets 1 when that leaf is boolean true,
 * 0 otherwise (absent included). 0 on success, -1 when the store failed
 * (*value is then 0). */
int user_status_query_boolean(const char *document, int *value);

/* ---- Event bus -------------------------------------------------------------
 * No daemon: every connection owns a queue under the bus folder; a publisher
 * appends the event to the queue of every live connection subscribed to the
 * topic. Payloads are texts without NUL of up to EVENTBUS_MAX_PAYLOAD bytes;
 * a connection's queue holds up to 1 MiB, what does not fit is dropped for
 * that connection with a message (ENOSPC); so is an event for a connection
 * whose reader keeps its queue locked (stopped, hung) for more than 200 ms
 * (EWOULDBLOCK), or that /tmp has no room for (ENOSPC): a publisher never
 * waits on a subscriber, and a publisher stopped in the middle of its record
 * holds up nobody. An event is queued whole or not at all. Every descriptor
 * the platform opens is close-on-exec.
 */
#define EVENTBUS_MAX_PAYLOAD 16384
#define EVENTBUS_MAX_TOPIC 128

typedef struct eventbus eventbus;
typedef void (*eventbus_callback)(void *context, const char *payload);

eventbus *eventbus_open(void);
int eventbus_subscribe(eventbus *bus, const char *topic, eventbus_callback callback, void *context);
/* Readable while events wait for this connection, and after an event was
 * dropped for it (so that its reader cuts its full queue back: that
 * dispatch may find nothing new). A reader dispatches now and then unwoken
 * too (the box's programs every second): a publisher killed between its
 * append and its wake-up leaves an event without one. */
int eventbus_fileno(eventbus *bus);
/* Takes every waiting event and runs the matching callbacks in publication
 * order on the calling thread. 0 on success (also when nothing waited),
 * non-zero when the connection has failed. */
int eventbus_on_data_available(eventbus *bus);
void eventbus_close(eventbus *bus);
/* 0 when every connection subscribed to the topic took the event, also when
 * nobody subscribes. Otherwise non-zero, errno that of a connection that did
 * not take it (the event dropped for it, or the connection not reached, say
 * for want of a descriptor):
 *   -1                        no subscribed connection took it;
 *   EVENTBUS_PUBLISH_PARTIAL  some took it, others did not;
 *   -2                        refused, the payload is too long (EMSGSIZE).
 * A caller that tests the result against 0 sees every failure; one that
 * must know whether the event reached anybody tells -1 from
 * EVENTBUS_PUBLISH_PARTIAL. */
#define EVENTBUS_PUBLISH_PARTIAL 1
int eventbus_publish(const char *topic, const char *payload);

/* ---- Factory data ----------------------------------------------------------
 * > 0 when the record exists: *text then holds a malloc'd copy the caller
 * frees. 0 when absent, -1 on a refused name or a failed read; *text stays
 * null in both cases. */
int factory_read_data(const char *name, char **text);
/* Used by boxctl and the simulated board, not by the box's programs. */
int factory_write_data(const char *name, const char *text);
int factory_remove_data(const char *name);

/* ---- Application logger ----------------------------------------------------
 * Levels 0..9. The enabled levels come from the environment variable
 * BOX_LOG_LEVELS: a comma list ("4,5,8") or "all"; default "4,5".
 * Messages go to standard error as "<level> message", one per line.
 */
struct log_level_entry {
    int enable;
    const char *name;
};
#define LOG_LEVEL_COUNT 10
extern struct log_level_entry __logLevels[LOG_LEVEL_COUNT];
int __printLog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
