// boxctl: the platform from the command line, for the box's engineers and
// for tests. Honours BOX_ROOT like every program of the box.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform.h"

namespace {

void usage()
{
    fprintf(stderr,
            "usage: boxctl config get [KEY.PATH]\n"
            "       boxctl config update 'DOC'\n"
            "       boxctl status get [KEY.PATH]\n"
            "       boxctl status update 'DOC'\n"
            "       boxctl factory get NAME\n"
            "       boxctl factory set NAME VALUE\n"
            "       boxctl factory unset NAME\n"
            "       boxctl publish TOPIC PAYLOAD [--publishers K] [--count N]\n"
            "       boxctl listen TOPIC... [--count N] [--timeout S]\n");
}

// Prints the whole tree, or the value at the dotted path.
int storeGet(bool config, const char *path)
{
    json_token *t = config ? user_config_query_to_json_token("{}") : user_status_query_to_json_token("{}");
    if (t == nullptr) {
        fprintf(stderr, "boxctl: the %s store cannot be read\n", config ? "configuration" : "status");
        return 1;
    }
    // Parsing builds a separate tree, so the token can be released straight after. The false
    // argument turns a syntax error into a discarded value instead of an exception.
    nlohmann::json doc = nlohmann::json::parse(json_token_to_string(t), nullptr, false);
    json_token_ref_put(t);
    const nlohmann::json *node = &doc;
    if (path != nullptr) {
        std::string p = path;
        size_t start = 0;
        // Takes one name per round: "a.b" looks up a, then b inside it. Each step needs an object,
        // so array elements and keys that contain a dot cannot be reached.
        for (;;) {
            size_t dot = p.find('.', start);
            std::string name = p.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            // This test must precede the lookup below, because operator[] on a const tree requires
            // the key to exist.
            if (!node->is_object() || !node->contains(name)) {
                fprintf(stderr, "boxctl: %s: no such key\n", path);
                return 1;
            }
            node = &(*node)[name];
            if (dot == std::string::npos)
                break;
            start = dot + 1;
        }
    }
    // The replace handler substitutes invalid UTF-8 bytes; the default one would throw.
    printf("%s\n", node->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
}

// One tally serves all topics, so --count limits the total and not the events of each topic.
struct ListenState {
    long count = 0;
};

// Bus callback. The context must be exactly the pair type that listen passes to
// eventbus_subscribe, as the cast is unchecked.
void printEvent(void *context, const char *payload)
{
    auto *topicAndState = static_cast<std::pair<std::string, ListenState *> *>(context);
    nlohmann::ordered_json line = {{"topic", topicAndState->first}, {"payload", payload}};
    printf("%s\n", line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    fflush(stdout);
    topicAndState->second->count++;
}

// Seconds on the monotonic clock, so setting the wall clock does not move listen's deadline.
double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A positive count from the command line, or 0.
long countArgument(const char *text)
{
    char *end = nullptr;
    long n = strtol(text, &end, 10);
    return end != text && *end == '\0' && n > 0 && n <= 1000000 ? n : 0;
}

// publish TOPIC PAYLOAD [--publishers K] [--count N]: K processes at once,
// each publishing N times, while the box's readers read. Exit 0 when every
// publication was taken by every subscriber.
int publish(int argc, char **argv)
{
    long publishers = 1, count = 1;
    for (int i = 2; i < argc; i += 2) {
        long *what = strcmp(argv[i], "--publishers") == 0 ? &publishers : strcmp(argv[i], "--count") == 0 ? &count
                                                                                                            : nullptr;
        if (what == nullptr || i + 1 >= argc || (*what = countArgument(argv[i + 1])) == 0) {
            usage();
            return 2;
        }
    }
    if (publishers == 1 && count == 1) {
        if (eventbus_publish(argv[0], argv[1]) != 0) {
            fprintf(stderr, "boxctl: publish failed\n");
            return 1;
        }
        return 0;
    }
    // Each publisher tells its results through a pipe: taken by all, by
    // some, by none.
    int results[2];
    if (pipe(results) != 0) {
        perror("boxctl: pipe");
        return 1;
    }
    for (long k = 0; k < publishers; ++k) {
        pid_t pid = fork();
        if (pid < 0) {
            perror("boxctl: fork");
            break;
        }
        if (pid == 0) {
            close(results[0]);
            long tally[3] = {0, 0, 0};
            for (long i = 0; i < count; ++i) {
                int rc = eventbus_publish(argv[0], argv[1]);
                ++tally[rc == 0 ? 0 : rc == EVENTBUS_PUBLISH_PARTIAL ? 1 : 2];
            }
            _exit(write(results[1], tally, sizeof(tally)) == (ssize_t)sizeof(tally) ? 0 : 1);
        }
    }
    close(results[1]);
    long all[3] = {0, 0, 0}, tally[3];
    while (read(results[0], tally, sizeof(tally)) == (ssize_t)sizeof(tally))
        for (int j = 0; j < 3; ++j)
            all[j] += tally[j];
    close(results[0]);
    while (wait(nullptr) > 0) {
    }
    printf("%ld publishers, %ld events each: %ld taken by every subscriber, %ld by some, %ld by none\n", publishers,
           count, all[0], all[1], all[2]);
    return all[0] == publishers * count ? 0 : 1;
}

int listen(int argc, char **argv)
{
    long maxCount = -1;
    double timeout = -1;
    std::vector<std::string> topics;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            char *end;
            maxCount = strtol(argv[++i], &end, 10);
            if (*end != '\0' || maxCount <= 0) {
                usage();
                return 2;
            }
        } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            char *end;
            timeout = strtod(argv[++i], &end);
            if (*end != '\0' || timeout <= 0) {
                usage();
                return 2;
            }
        } else if (strncmp(argv[i], "--", 2) == 0) {
            usage();
            return 2;
        } else if (std::find(topics.begin(), topics.end(), argv[i]) == topics.end()) {
            topics.push_back(argv[i]); // a topic named twice is subscribed once
        }
    }
    if (topics.empty()) {
        usage();
        return 2;
    }
    eventbus *bus = eventbus_open();
    if (bus == nullptr) {
        fprintf(stderr, "boxctl: cannot open the event bus\n");
        return 1;
    }
    ListenState state;
    std::vector<std::pair<std::string, ListenState *>> contexts;
    contexts.reserve(topics.size());
    for (const std::string &t : topics) {
        contexts.emplace_back(t, &state);
        if (eventbus_subscribe(bus, t.c_str(), printEvent, &contexts.back()) != 0) {
            fprintf(stderr, "boxctl: cannot subscribe to %s\n", t.c_str());
            eventbus_close(bus);
            return 1;
        }
    }
    printf("listening\n");
    fflush(stdout);
    double deadline = timeout > 0 ? now() + timeout : 0;
    int rc = 0;
    while (maxCount < 0 || state.count < maxCount) {
        // At most 1 s: the queue is read woken or not, since an event can
        // come without its wake-up (its publisher killed between the two).
        int waitMs = 1000;
        if (timeout > 0) {
            double left = deadline - now();
            if (left <= 0)
                break;
            if (left * 1000 < waitMs)
                waitMs = (int)(left * 1000) + 1;
        }
        struct pollfd p = {eventbus_fileno(bus), POLLIN, 0};
        int n = poll(&p, 1, waitMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            perror("boxctl: poll");
            rc = 1;
            break;
        }
        if (eventbus_on_data_available(bus) != 0) {
            fprintf(stderr, "boxctl: the event bus connection failed\n");
            rc = 1;
            break;
        }
    }
    eventbus_close(bus);
    return rc;
}

int factory(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[0], "get") == 0) {
        char *text = nullptr;
        int rc = factory_read_data(argv[1], &text);
        // Zero means there is no such record; a negative result also exits with 1, but prints
        // nothing here.
        if (rc <= 0) {
            if (rc == 0)
                fprintf(stderr, "boxctl: no factory record %s\n", argv[1]);
            return 1;
        }
        printf("%s\n", text);
        free(text);
        return 0;
    }
    if (argc == 3 && strcmp(argv[0], "set") == 0)
        return factory_write_data(argv[1], argv[2]) == 0 ? 0 : 1;
    if (argc == 2 && strcmp(argv[0], "unset") == 0)
        return factory_remove_data(argv[1]) == 0 ? 0 : 1;
    usage();
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        usage();
        return 2;
    }
    const char *cmd = argv[1];
    if (strcmp(cmd, "config") == 0 || strcmp(cmd, "status") == 0) {
        bool config = strcmp(cmd, "config") == 0;
        if (argc >= 3 && strcmp(argv[2], "get") == 0 && argc <= 4)
            return storeGet(config, argc == 4 ? argv[3] : nullptr);
        if (argc == 4 && strcmp(argv[2], "update") == 0) {
            int rc = config ? user_config_update(argv[3]) : user_status_update(argv[3]);
            if (rc != 0) {
                fprintf(stderr, "boxctl: the %s store refused the update\n",
                        config ? "configuration" : "status");
                return 1;
            }
            return 0;
        }
    } else if (strcmp(cmd, "factory") == 0) {
        return factory(argc - 2, argv + 2);
    } else if (strcmp(cmd, "publish") == 0 && argc >= 4) {
        return publish(argc - 2, argv + 2);
    } else if (strcmp(cmd, "listen") == 0) {
        return listen(argc - 2, argv + 2);
    }
    usage();
    return 2;
}
