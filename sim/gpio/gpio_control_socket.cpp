/*
 * Sets up a listening Unix socket in the caller's thread, so that a failure can be returned, then
 * leaves it to one detached thread that polls it together with its clients. Bytes from a client
 * gather in a buffer of its own until a newline completes a command.
 */
#include "gpio_control_socket.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include "gpio_model_control.h"

namespace sim {

namespace {

struct Server {
    int fd;
    GpioModel *model;
    pthread_mutex_t *lock;
};

std::string answer(const Server &s, const std::string &line)
{
    // Held for the model call alone; the reply is written after the release, so a slow reader does
    // not stall the model.
    pthread_mutex_lock(s.lock);
    std::string reply = gpioModelCommand(s.model, line);
    pthread_mutex_unlock(s.lock);
    return reply + "\n";
}

void *serve(void *arg)
{
    const Server &s = *(const Server *)arg;
    // The two vectors run in step by index; slot 0 is the listening socket, its empty text there
    // only to keep them aligned.
    std::vector<pollfd> fds = {{s.fd, POLLIN, 0}};
    std::vector<std::string> pending = {""};
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return nullptr;
        }
        // Backwards, so that an erase shifts only entries already handled; with three entries i
        // takes 2, then 1, and slot 0 is left out.
        for (size_t i = fds.size(); i-- > 1;) {
            if (fds[i].revents == 0)
                continue;
            char buf[256];
            ssize_t got = read(fds[i].fd, buf, sizeof(buf));
            if (got <= 0) {
                close(fds[i].fd);
                fds.erase(fds.begin() + i);
                pending.erase(pending.begin() + i);
                continue;
            }
            pending[i].append(buf, got);
            size_t nl;
            // A read may end mid-command: "get 5\nget" answers the first and keeps "get" for the
            // next read.
            while ((nl = pending[i].find('\n')) != std::string::npos) {
                std::string reply = answer(s, pending[i].substr(0, nl));
                pending[i].erase(0, nl + 1);
                if (write(fds[i].fd, reply.data(), reply.size()) < 0) {
                    // the asker went away; its end shows at the next read
                }
            }
        }
        // Taken last, so a new client is first looked at after a poll that included it.
        if (fds[0].revents & POLLIN) {
            int c = accept4(s.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                fds.push_back({c, POLLIN, 0});
                pending.push_back("");
            }
        }
    }
}

int listenOn(const std::string &path)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        fprintf(stderr, "sim_gpio_fs: control socket path too long: %s\n", path.c_str());
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(path.c_str());
    if (fd < 0 || bind(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0 || listen(fd, 16) != 0) {
        perror(path.c_str());
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int gpioControlServe(const std::string &path, GpioModel *model, pthread_mutex_t *lock)
{
    int fd = listenOn(path);
    if (fd < 0)
        return -1;
    // Static because the thread goes on reading it after this call returns.
    static Server server; // one control socket per process
    server = {fd, model, lock};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, serve, &server) != 0) {
        close(fd);
        return -1;
    }
    pthread_detach(thread);
    return 0;
}

} // namespace sim
