// The simulated module web servers: the four KVD modules' upload and reboot
// pages on loopback, and the ways a module fails (down, unreachable,
// hanging, stalling, resetting, answering with an error status, failing in
// the middle of an upload, rebooting without an answer), settable per module
// on the command line and at run time. Each module is one device with its
// module bank twin (sim/moduledevice): what it received and its reboots are
// kept in its state file. See README.md beside this file for the command
// line, the control FIFO and what is recorded.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>

#include "board.h"
#include "digest.h"
#include "moduledevice.h"

namespace {

const int kModules = 4;
// How a module behaves:
//   answer       checks the credentials, stores the image, answers 200
//   refuse       answers every request with 401
//   status:N     answers every request with the HTTP status N, stores nothing
//   down         nothing listens: a connection is refused at once
//   unreachable  a connection is never made (no answer to the connect, as
//                an absent host): curl's connect limit ends it
//   hang         accepts, reads the request, never answers
//   stall        reads the request, answers a few bytes, then nothing more
//   reset        closes the connection with a reset in the middle of the
//                request (of the upload's data for an upload)
//   slow         reads the whole request, then answers 200 with a body of
//                kSlowBytes, kSlowStep bytes a second: a slow transfer that
//                keeps moving
//   reset-after:N  takes N bytes of an upload's body, then resets the
//                connection (other requests as answer)
//   stall-after:N  takes N bytes of an upload's body, then reads nothing
//                more and never answers (other requests as answer)
//   reboot-silent  as answer, but reboots on the reboot request without
//                answering it: the connection stays open, silent
//   early-answer answers an upload's head with its final 200 at once (also
//                to "Expect: 100-continue") and takes none of the body
//                (other requests as answer)
//   trickle      reads the whole request, then answers 200 and a body
//                that never ends, kTrickleBytesPerSecond bytes a second
//   power-loss   the module lost its power: its connections in progress
//                go silent where they stand (half-open: no reset, no
//                close), new ones get no answer (as unreachable)
//   flash:N      a flash of N bytes: an upload whose body is larger is
//                answered 413 at its head (other requests as answer)
//   boot-silent  as answer, but while it boots no connection gets an
//                answer at all (not even to the connect)
enum Kind { ANSWER, REFUSE, STATUS, DOWN, UNREACHABLE, HANG, STALL, RESET, SLOW, RESET_AFTER, STALL_AFTER,
            REBOOT_SILENT, EARLY_ANSWER, TRICKLE, POWER_LOSS, FLASH, BOOT_SILENT };
const char *const kKindNames[] = {"answer",        "refuse",       "status",  "down",        "unreachable", "hang",
                                  "stall",         "reset",        "slow",    "reset-after", "stall-after",
                                  "reboot-silent", "early-answer", "trickle", "power-loss",  "flash",
                                  "boot-silent"};
const int kSlowBytes = 200, kSlowStep = 10;
const int kTrickleBytesPerSecond = 3;

struct Module {
    int number = 0;
    std::atomic<int> kind{ANSWER};
    std::atomic<int> status{200};
    std::atomic<long long> afterBytes{0}; // reset-after, stall-after, flash
    int frontPort = 0;      // what the curl shim is pointed at in the HTTP modes
    int frontSocket = -1;   // our own listener: the failure modes, or a relay to the server
    int serverPort = 0;     // the cpp-httplib server (pages, credentials)
    int downPort = 0, downSocket = -1;               // bound, never listening
    int unreachablePort = 0, unreachableSocket = -1; // listening, accept queue kept full
    int fillerSocket = -1;
    std::unique_ptr<httplib::Server> server;
    std::thread serverThread, frontThread;
};

Module gModules[kModules];
std::string gRoot;
std::string gExpectedAuth; // "Basic " + base64("root:" + password)
std::mutex gLogLock;
double gBootSeconds = sim::kModuleBootSeconds;
bool gBootSilent = false; // a booting module answers no connection (--boot-silent)
std::mutex gDeviceLock; // the modules' state files

// Connections in progress, by module: a mode change or the stop shuts
// them down (which ends every wait on them).
std::mutex gConnLock;
std::condition_variable gConnDone;
std::set<std::pair<int, int>> gConnections; // (module, descriptor)
int gActive = 0;
bool gStopping = false;


std::string base64(const std::string &text)
{
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock((unsigned char *)&out[0], (const unsigned char *)text.data(), (int)text.size());
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

// Keeps tabs and line ends out of a recorded value.
std::string clean(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    return out;
}

void record(const std::string &line)
{
    std::lock_guard<std::mutex> lock(gLogLock);
    char at[32];
    snprintf(at, sizeof(at), "\tt=%.3f", sim::timeOfDay());
    std::ofstream log(gRoot + "/sim/log/webmodules.log", std::ios::app);
    log << line << at << "\n";
}

bool writeFileAtomic(const std::string &path, const std::string &data)
{
    std::string tmp = path + ".w";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), (std::streamsize)data.size());
        if (!out)
            return false;
    }
    return rename(tmp.c_str(), path.c_str()) == 0;
}

std::string modeText(const Module &m)
{
    int kind = m.kind;
    if (kind == STATUS)
        return "status:" + std::to_string(m.status.load());
    if (kind == RESET_AFTER || kind == STALL_AFTER || kind == FLASH)
        return std::string(kKindNames[kind]) + ":" + std::to_string(m.afterBytes.load());
    return kKindNames[kind];
}

// Changes module n's state (sim/moduledevice) under the lock.
template <typename Change> void changeDevice(int n, Change change)
{
    std::lock_guard<std::mutex> lock(gDeviceLock);
    sim::ModuleDevice d = sim::loadModuleDevice(gRoot, n);
    change(d);
    if (!sim::saveModuleDevice(gRoot, n, d))
        fprintf(stderr, "webmodules: module %d: cannot write its state\n", n);
}

bool deviceBooting(int n)
{
    std::lock_guard<std::mutex> lock(gDeviceLock);
    return sim::deviceBooting(sim::loadModuleDevice(gRoot, n), sim::timeOfDay());
}

// Parses "answer", "status:500", "reset-after:4096", ...; false when it is
// no mode.
bool parseMode(const std::string &text, int *kind, int *status, long long *afterBytes)
{
    for (int k : {RESET_AFTER, STALL_AFTER, FLASH}) {
        std::string prefix = std::string(kKindNames[k]) + ":";
        if (text.compare(0, prefix.size(), prefix) != 0)
            continue;
        char *end = nullptr;
        long long n = strtoll(text.c_str() + prefix.size(), &end, 10);
        if (text.size() == prefix.size() || *end != '\0' || n < 0)
            return false;
        *kind = k;
        *afterBytes = n;
        return true;
    }
    if (text.compare(0, 7, "status:") == 0) {
        char *end = nullptr;
        long n = strtol(text.c_str() + 7, &end, 10);
        if (text.size() == 7 || *end != '\0' || n < 100 || n > 599)
            return false;
        *kind = STATUS;
        *status = (int)n;
        return true;
    }
    for (int k = 0; k < (int)(sizeof(kKindNames) / sizeof(kKindNames[0])); k++) {
        if (k != STATUS && k != RESET_AFTER && k != STALL_AFTER && k != FLASH && text == kKindNames[k]) {
            *kind = k;
            return true;
        }
    }
    return false;
}

bool bootsSilently(const Module &m)
{
    return gBootSilent || m.kind == BOOT_SILENT;
}

// Whether a new connection to the module gets no answer at all: without
// power, or booting silently.
bool unanswered(const Module &m)
{
    return m.kind == UNREACHABLE || m.kind == POWER_LOSS || (bootsSilently(m) && deviceBooting(m.number));
}

// The ports file the curl shim reads at every call: per module the port of
// its current mode (and state: a silent boot).
std::mutex gPortsLock;
bool writePorts()
{
    std::lock_guard<std::mutex> lock(gPortsLock);
    std::ostringstream ports;
    for (const Module &m : gModules) {
        int kind = m.kind;
        int port = kind == DOWN ? m.downPort : unanswered(m) ? m.unreachablePort : m.frontPort;
        ports << m.number << " " << port << " " << modeText(m) << "\n";
    }
    return writeFileAtomic(gRoot + "/sim/webmodules/ports", ports.str());
}

// ---- the pages (cpp-httplib) ---------------------------------------------

// Checks the module's state and the credentials; answers when refused.
bool admitted(const Module &m, const httplib::Request &req, httplib::Response &res, const char *request)
{
    if (m.kind == STATUS) {
        res.status = m.status;
        res.set_content("<html><body>status " + std::to_string(res.status) + "</body></html>", "text/html");
        std::ostringstream line;
        line << "module=" << m.number << "\trequest=" << request << "\tstatus=" << res.status << "\tmode=status";
        record(line.str());
        return false;
    }
    const char *why = nullptr;
    if (m.kind == REFUSE)
        why = "refused";
    else if (!req.has_header("Authorization"))
        why = "none";
    else if (req.get_header_value("Authorization") != gExpectedAuth)
        why = "wrong";
    if (why == nullptr)
        return true;
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"KVD\"");
    res.set_content("<html><body>401 Unauthorized</body></html>", "text/html");
    std::ostringstream line;
    line << "module=" << m.number << "\trequest=" << request << "\tstatus=401\tauth=" << why;
    record(line.str());
    return false;
}

void setUpPages(Module &m)
{
    m.server.reset(new httplib::Server());
    Module *mp = &m;
    m.server->Post("/action.html", [mp](const httplib::Request &req, httplib::Response &res) {
        if (!admitted(*mp, req, res, "upload"))
            return;
        std::ostringstream line;
        line << "module=" << mp->number << "\trequest=upload";
        if (!req.is_multipart_form_data() || !req.has_file("name")) {
            res.status = 400;
            res.set_content("<html><body>no file</body></html>", "text/html");
            line << "\tstatus=400\tauth=ok\tpart=missing";
            record(line.str());
            return;
        }
        httplib::MultipartFormData part = req.get_file_value("name");
        std::string image = gRoot + "/sim/log/webmodules/module" + std::to_string(mp->number) + ".image";
        writeFileAtomic(image, part.content);
        long long size = (long long)part.content.size();
        std::string version = sim::stampedVersion(part.content);
        changeDevice(mp->number, [&](sim::ModuleDevice &d) { sim::takeImage(d, version, size, size); });
        res.status = 200;
        res.set_content("<html><body>upload done</body></html>", "text/html");
        line << "\tstatus=200\tauth=ok\tpart=name\tfilename=" << clean(part.filename)
             << "\tsize=" << part.content.size() << "\tsha256=" << sim::sha256Hex(part.content);
        record(line.str());
    });
    m.server->Get("/aj.html", [mp](const httplib::Request &req, httplib::Response &res) {
        if (!admitted(*mp, req, res, "reboot"))
            return;
        std::string query = req.target.find('?') == std::string::npos ? ""
                                                                        : req.target.substr(req.target.find('?') + 1);
        bool reboot = req.get_param_value("a") == "command" && req.get_param_value("cmd") == "REBOOT" &&
                      req.has_param("_");
        res.status = reboot ? 200 : 400;
        res.set_content(reboot ? "{\"result\":\"ok\"}" : "{\"result\":\"bad command\"}", "application/json");
        std::ostringstream line;
        line << "module=" << mp->number << "\trequest=" << (reboot ? "reboot" : "command")
             << "\tstatus=" << res.status << "\tauth=ok\tquery=" << clean(query);
        record(line.str());
        // The answer leaves as the module goes down for its boot.
        if (reboot)
            changeDevice(mp->number, [](sim::ModuleDevice &d) { sim::takeReboot(d, sim::timeOfDay(), gBootSeconds); });
    });
}

// ---- sockets ---------------------------------------------------------------

struct sockaddr_in loopbackAddress(int port)
{
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port);
    return addr;
}

// A loopback TCP socket bound to a port the kernel picks; listening with
// `backlog` unless it is negative. The descriptor (port in *port), or -1.
int loopbackSocket(int backlog, int *port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    struct sockaddr_in addr = loopbackAddress(0);
    socklen_t len = sizeof(addr);
    if (bind(s, (struct sockaddr *)&addr, sizeof(addr)) != 0 || getsockname(s, (struct sockaddr *)&addr, &len) != 0 ||
        (backlog >= 0 && listen(s, backlog) != 0)) {
        close(s);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return s;
}

int connectLoopback(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    struct sockaddr_in addr = loopbackAddress(port);
    if (connect(s, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// An unreachable module: a listener that never accepts, with an accept
// queue of one held full by a connection of our own. The kernel drops the
// connection requests that come next (no refusal, no answer), so a client
// waits for its connect limit as for an absent host.
int setUpUnreachable(Module &m)
{
    m.unreachableSocket = loopbackSocket(0, &m.unreachablePort);
    if (m.unreachableSocket < 0)
        return -1;
    m.fillerSocket = connectLoopback(m.unreachablePort);
    return m.fillerSocket < 0 ? -1 : 0;
}

bool sendAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= (size_t)n;
    }
    return true;
}

// Registers a connection of module m so that a mode change or the stop
// can end it; false when stopping.
bool track(int module, int fd)
{
    std::lock_guard<std::mutex> lock(gConnLock);
    if (gStopping)
        return false;
    gConnections.insert({module, fd});
    return true;
}

void untrack(int module, int fd)
{
    std::lock_guard<std::mutex> lock(gConnLock);
    gConnections.erase({module, fd});
}

// Ends every connection of a module (0: of all modules) in progress.
void shutDownConnections(int module)
{
    std::lock_guard<std::mutex> lock(gConnLock);
    for (const auto &c : gConnections) {
        if (module == 0 || c.first == module)
            shutdown(c.second, SHUT_RDWR);
    }
}

void holdSilent(int fd);

// Relays a connection to the module's pages, both ways, until both sides
// are done; `head` (what was already read from the client) goes first.
void relay(Module &m, int client, const std::string &head = "")
{
    int server = connectLoopback(m.serverPort);
    if (server < 0 || !track(m.number, server)) {
        if (server >= 0)
            close(server);
        return;
    }
    if (!sendAll(server, head.data(), head.size())) {
        untrack(m.number, server);
        close(server);
        return;
    }
    struct pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    bool open[2] = {true, true};
    char buf[65536];
    while (open[0] || open[1]) {
        if (m.kind == POWER_LOSS) {
            // The module is gone where it stood: nothing more leaves it,
            // nothing more is read, no close reaches the client.
            record("module=" + std::to_string(m.number) + "\trequest=any\tmode=power-loss\tstatus=none");
            untrack(m.number, server);
            close(server);
            holdSilent(client);
            return;
        }
        fds[0].events = open[0] ? POLLIN : 0;
        fds[1].events = open[1] ? POLLIN : 0;
        int ready = poll(fds, 2, 100);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (ready == 0)
            continue;
        for (int i = 0; i < 2; i++) {
            if (!open[i] || fds[i].revents == 0)
                continue;
            ssize_t n = recv(fds[i].fd, buf, sizeof(buf), 0);
            if (n <= 0 || !sendAll(fds[1 - i].fd, buf, (size_t)n)) {
                open[i] = false;
                shutdown(fds[1 - i].fd, SHUT_WR);
                if (n < 0)
                    open[0] = open[1] = false;
            }
        }
    }
    untrack(m.number, server);
    close(server);
}

// Reads until the request's head is complete; gives what was read (the
// head and whatever followed it), empty when the client went first.
std::string readHead(int fd)
{
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return "";
        got.append(buf, (size_t)n);
    }
    return got;
}

// Reads and drops whatever comes until the client closes or the
// connection is shut down.
void drain(int fd)
{
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
    }
}

// The Content-Length of a request's head (0 when it has none).
long long contentLength(const std::string &head)
{
    std::string lower = head;
    for (char &c : lower)
        c = (char)tolower((unsigned char)c);
    size_t headEnd = head.find("\r\n\r\n") + 4, at = lower.find("\r\ncontent-length:");
    return at != std::string::npos && at < headEnd ? atoll(head.c_str() + at + 17) : 0;
}

// The file's bytes in a multipart upload (curl -F name=@FILE): the body
// less the part's own head ("--BOUNDARY", its headers, a blank line) and
// the closing "\r\n--BOUNDARY--\r\n". bodyStart: the body's first bytes
// (the part's head in them). *size: the file's size from the body's
// Content-Length; *taken: how much of the file `received` body bytes hold.
// False (nothing set) when the body is not such an upload.
bool multipartFile(const std::string &head, const std::string &bodyStart, long long length, long long received,
                   long long *size, long long *taken)
{
    std::string lower = head;
    for (char &c : lower)
        c = (char)tolower((unsigned char)c);
    size_t at = lower.find("boundary=");
    size_t partHead = bodyStart.find("\r\n\r\n");
    if (at == std::string::npos || partHead == std::string::npos)
        return false;
    size_t end = head.find_first_of("\r\n;", at + 9);
    std::string boundary = head.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9);
    long long before = (long long)partHead + 4, after = (long long)boundary.size() + 8;
    if (boundary.empty() || bodyStart.compare(0, boundary.size() + 2, "--" + boundary) != 0 ||
        length < before + after)
        return false;
    *size = length - before - after;
    *taken = std::max(0LL, std::min(received - before, *size));
    return true;
}

const char *requestOf(const std::string &head)
{
    return head.compare(0, 5, "POST ") == 0 ? "upload" : head.find("/aj.html") != std::string::npos ? "reboot" : "other";
}

// Waits, reading nothing, until the client goes or the connection is shut
// down (a mode change, the stop).
void holdSilent(int fd)
{
    struct pollfd pfd = {fd, POLLRDHUP, 0};
    while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
}

// early-answer, flash:N: an upload answered at its head, its body not
// taken (read and dropped until the client goes); other requests, and
// uploads that fit the flash, go to the module's pages.
void headAnswerConnection(Module &m, int kind, int fd)
{
    std::string head = readHead(fd);
    long long size = head.empty() ? 0 : contentLength(head), limit = m.afterBytes;
    if (head.empty() || strcmp(requestOf(head), "upload") != 0 || (kind == FLASH && size <= limit)) {
        if (!head.empty())
            relay(m, fd, head);
        return;
    }
    std::string body = kind == FLASH ? "<html><body>image too large</body></html>" : "<html><body>upload done</body></html>";
    std::string answer = std::string(kind == FLASH ? "HTTP/1.1 413 Request Entity Too Large" : "HTTP/1.1 200 OK") +
                         "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
    sendAll(fd, answer.data(), answer.size());
    std::ostringstream line;
    line << "module=" << m.number << "\trequest=upload\tmode=" << kKindNames[kind]
         << "\tstatus=" << (kind == FLASH ? "413" : "200") << "\treceived=0\tsize=" << size;
    if (kind == FLASH)
        line << "\tflash=" << limit;
    record(line.str());
    shutdown(fd, SHUT_WR);
    drain(fd);
}

// trickle: the whole request read, then an answer that never ends, until
// the client goes or the connection is shut down.
void trickleConnection(Module &m, int fd)
{
    std::string head = readHead(fd);
    std::ostringstream line;
    line << "module=" << m.number << "\trequest=" << requestOf(head) << "\tmode=trickle";
    if (head.empty()) {
        record(line.str() + "\tstatus=none\tclient=gone");
        return;
    }
    size_t headEnd = head.find("\r\n\r\n") + 4;
    long long left = contentLength(head) - (long long)(head.size() - headEnd);
    if (head.find("100-continue") != std::string::npos && left > 0)
        sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25);
    char buf[65536];
    while (left > 0) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        left -= n;
    }
    record(line.str() + "\tstatus=200");
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n";
    long long sent = 0;
    for (bool ok = sendAll(fd, answer.data(), answer.size()); ok; sent++) {
        usleep(1000000 / kTrickleBytesPerSecond);
        ok = sendAll(fd, "t", 1);
    }
}

// reset-after, stall-after and reboot-silent: the module's pages answer
// every request but the one that fails in its middle.
void midwayConnection(Module &m, int kind, int fd)
{
    std::string head = readHead(fd);
    const char *request = requestOf(head);
    bool upload = strcmp(request, "upload") == 0;
    long long limit = m.afterBytes, size = head.empty() ? 0 : contentLength(head);
    if (head.empty() || (kind == REBOOT_SILENT && strcmp(request, "reboot") != 0) ||
        (kind != REBOOT_SILENT && (!upload || size <= limit))) {
        if (!head.empty())
            relay(m, fd, head);
        return;
    }
    std::ostringstream line;
    line << "module=" << m.number << "\trequest=" << request << "\tmode=" << kKindNames[kind];
    if (kind == REBOOT_SILENT) {
        // Down for its boot before any answer leaves.
        changeDevice(m.number, [](sim::ModuleDevice &d) { sim::takeReboot(d, sim::timeOfDay(), gBootSeconds); });
        line << "\tstatus=none";
        record(line.str());
        holdSilent(fd);
        return;
    }
    // The body up to the limit: what the module takes of the image.
    if (head.find("100-continue") != std::string::npos)
        sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25);
    std::string bodyStart = head.substr(head.find("\r\n\r\n") + 4);
    long long got = (long long)bodyStart.size();
    char buf[65536];
    while (got < limit) {
        ssize_t n = recv(fd, buf, (size_t)std::min<long long>((long long)sizeof(buf), limit - got), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (bodyStart.size() < 4096)
            bodyStart.append(buf, (size_t)std::min<ssize_t>(n, 4096));
        got += n;
    }
    long long taken = std::min(got, limit);
    // What the module holds is the image's bytes, not the request body's.
    long long imageSize = size, imageTaken = taken;
    multipartFile(head, bodyStart, size, taken, &imageSize, &imageTaken);
    changeDevice(m.number, [&](sim::ModuleDevice &d) { sim::takeImage(d, "", imageTaken, imageSize); });
    line << "\tstatus=" << (kind == RESET_AFTER ? "reset" : "none") << "\treceived=" << taken << "\tsize=" << size;
    record(line.str());
    if (kind == RESET_AFTER) {
        struct linger reset = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    } else {
        holdSilent(fd);
    }
}

void failingConnection(Module &m, int kind, int fd)
{
    std::string head = readHead(fd);
    const char *request = requestOf(head);
    std::ostringstream line;
    line << "module=" << m.number << "\trequest=" << request << "\tmode=" << kKindNames[kind];
    if (head.empty()) {
        line << "\tstatus=none\tclient=gone";
    } else if (kind == SLOW) {
        // The rest of the body, by its Content-Length.
        size_t headEnd = head.find("\r\n\r\n") + 4;
        long long left = contentLength(head) - (long long)(head.size() - headEnd);
        char buf[65536];
        while (left > 0) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            left -= n;
        }
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                             std::to_string(kSlowBytes) + "\r\nConnection: close\r\n\r\n";
        bool sent = sendAll(fd, answer.data(), answer.size());
        for (int i = 0; sent && i < kSlowBytes; i += kSlowStep) {
            sleep(1);
            sent = sendAll(fd, std::string((size_t)kSlowStep, 's').data(), (size_t)kSlowStep);
        }
        line << "\tstatus=" << (sent ? "200" : "cut");
        record(line.str());
        shutdown(fd, SHUT_WR);
        drain(fd);
        return;
    } else if (kind == RESET) {
        // For an upload, some of its data is read first.
        size_t headEnd = head.find("\r\n\r\n") + 4;
        char buf[4096];
        if (strcmp(request, "upload") == 0 && head.size() == headEnd)
            if (recv(fd, buf, sizeof(buf), 0) < 0) {
            }
        struct linger reset = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        line << "\tstatus=reset";
    } else {
        if (kind == STALL)
            sendAll(fd, "HTTP/1.1 200 OK\r\n", 17);
        line << "\tstatus=none";
        record(line.str());
        drain(fd);
        return;
    }
    record(line.str());
}

void connection(Module &m, int fd)
{
    int kind = m.kind;
    if (track(m.number, fd)) {
        if (deviceBooting(m.number) && bootsSilently(m)) {
            // Booting, reached before the ports file said so (or through a
            // forward that does not follow it): no answer either.
            record("module=" + std::to_string(m.number) + "\trequest=any\tmode=booting\tstatus=none");
            holdSilent(fd);
        } else if (deviceBooting(m.number)) {
            // Booting: nothing of the module answers yet.
            struct linger reset = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
            record("module=" + std::to_string(m.number) + "\trequest=any\tmode=booting\tstatus=reset");
        } else if (kind == ANSWER || kind == REFUSE || kind == STATUS || kind == BOOT_SILENT) {
            relay(m, fd);
        } else if (kind == RESET_AFTER || kind == STALL_AFTER || kind == REBOOT_SILENT) {
            midwayConnection(m, kind, fd);
        } else if (kind == HANG || kind == STALL || kind == RESET || kind == SLOW) {
            failingConnection(m, kind, fd);
        } else if (kind == EARLY_ANSWER || kind == FLASH) {
            headAnswerConnection(m, kind, fd);
        } else if (kind == TRICKLE) {
            trickleConnection(m, fd);
        } else if (kind == POWER_LOSS) {
            // Reached before the ports file said so: as silent.
            holdSilent(fd);
        } else {
            // Its mode changed to down or unreachable after the client
            // read the ports: a reset.
            struct linger reset = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        }
        untrack(m.number, fd);
    }
    close(fd);
    std::lock_guard<std::mutex> lock(gConnLock);
    gActive--;
    gConnDone.notify_all();
}

void acceptLoop(Module &m)
{
    for (;;) {
        int fd = accept4(m.frontSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // shut down: stopping
        }
        {
            std::lock_guard<std::mutex> lock(gConnLock);
            gActive++;
        }
        std::thread(connection, std::ref(m), fd).detach();
    }
}

// ---- run-time control --------------------------------------------------------

// Applies "N=MODE"; false when the text is no such setting.
bool applySetting(const std::string &text)
{
    int n = text.size() > 2 && text[1] == '=' ? text[0] - '0' : 0;
    int kind = ANSWER, status = 200;
    long long afterBytes = 0;
    if (n < 1 || n > kModules || !parseMode(text.substr(2), &kind, &status, &afterBytes))
        return false;
    Module &m = gModules[n - 1];
    m.status = status;
    m.afterBytes = afterBytes;
    m.kind = kind;
    return true;
}

// Reads "N=MODE" lines from the control FIFO (held open for writing too,
// so it never ends) until "quit".
void controlLoop(int fifo)
{
    std::string pending;
    char buf[512];
    for (;;) {
        ssize_t n = read(fifo, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        pending.append(buf, (size_t)n);
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line == "quit")
                return;
            if (line == "power-cut") {
                // Every module loses its power with the box: each starts
                // again (from what it holds), its connections gone.
                for (Module &m : gModules)
                    changeDevice(m.number, [](sim::ModuleDevice &d) { sim::takeReboot(d, sim::timeOfDay(), gBootSeconds); });
                shutDownConnections(0);
                printf("webmodules: power-cut\n");
                fflush(stdout);
                continue;
            }
            if (!applySetting(line)) {
                fprintf(stderr, "webmodules: control: not a setting: %s\n", line.c_str());
                continue;
            }
            // The module's connections in progress end with its old mode;
            // a module that loses its power leaves them half-open (and
            // starts again from what it holds when its power is back).
            if (gModules[line[0] - '1'].kind == POWER_LOSS)
                changeDevice(line[0] - '0', [](sim::ModuleDevice &d) { sim::takeReboot(d, sim::timeOfDay(), gBootSeconds); });
            else
                shutDownConnections(line[0] - '0');
            if (!writePorts())
                fprintf(stderr, "webmodules: cannot write the ports file\n");
            printf("webmodules: %s\n", line.c_str());
            fflush(stdout);
        }
    }
}

std::string readPassword(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line))
        return "";
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    return line;
}

void usage()
{
    fprintf(stderr, "usage: moduleWebServers ROOT [N=MODE]... [--password-file PATH] [--boot-seconds S] [--boot-silent]\n"
                    "  MODE: answer refuse down unreachable hang stall reset slow status:CODE\n"
                    "        reset-after:BYTES stall-after:BYTES reboot-silent early-answer trickle\n"
                    "        power-loss flash:BYTES boot-silent\n"
                    "  --boot-silent: a booting module answers no connection (curl waits for its connect limit)\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argv[1][0] != '/') {
        usage();
        return 2;
    }
    gRoot = argv[1];
    std::string passwordFile = gRoot + "/mnt/mtd/etc/moduleWebPassword";
    for (int i = 0; i < kModules; i++)
        gModules[i].number = i + 1;
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--password-file" && i + 1 < argc) {
            passwordFile = argv[++i];
            continue;
        }
        if (arg == "--boot-seconds" && i + 1 < argc) {
            char *end = nullptr;
            gBootSeconds = strtod(argv[++i], &end);
            if (*end != '\0' || gBootSeconds < 0 || gBootSeconds > 600) {
                usage();
                return 2;
            }
            continue;
        }
        if (arg == "--boot-silent") {
            gBootSilent = true;
            continue;
        }
        if (!applySetting(arg)) {
            usage();
            return 2;
        }
    }
    std::string password = readPassword(passwordFile);
    if (password.empty()) {
        fprintf(stderr, "webmodules: no password in %s\n", passwordFile.c_str());
        return 1;
    }
    gExpectedAuth = "Basic " + base64("root:" + password);

    mkdir((gRoot + "/sim").c_str(), 0755);
    mkdir((gRoot + "/sim/log").c_str(), 0755);
    mkdir((gRoot + "/sim/log/webmodules").c_str(), 0755);
    mkdir((gRoot + "/sim/webmodules").c_str(), 0755);

    // Stop signals are taken by sigwait below, not by the other threads.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    for (Module &m : gModules) {
        setUpPages(m);
        m.serverPort = m.server->bind_to_any_port("127.0.0.1");
        m.frontSocket = loopbackSocket(64, &m.frontPort);
        // A module's network buffers are small: a client's data waits for
        // the module rather than in the kernel (a module without power
        // stops the upload within a window, as a real one does).
        int window = 64 * 1024;
        if (m.frontSocket >= 0)
            setsockopt(m.frontSocket, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
        m.downSocket = loopbackSocket(-1, &m.downPort);
        if (m.serverPort <= 0 || m.frontSocket < 0 || m.downSocket < 0 || setUpUnreachable(m) != 0) {
            fprintf(stderr, "webmodules: module %d: cannot listen: %s\n", m.number, strerror(errno));
            return 1;
        }
        httplib::Server *server = m.server.get();
        m.serverThread = std::thread([server]() { server->listen_after_bind(); });
        m.frontThread = std::thread(acceptLoop, std::ref(m));
    }
    std::string controlPath = gRoot + "/sim/webmodules/control";
    unlink(controlPath.c_str());
    int control = mkfifo(controlPath.c_str(), 0600) == 0 ? open(controlPath.c_str(), O_RDWR | O_CLOEXEC) : -1;
    if (control < 0) {
        fprintf(stderr, "webmodules: cannot make the control FIFO %s: %s\n", controlPath.c_str(), strerror(errno));
        return 1;
    }
    std::thread controlThread(controlLoop, control);
    // For a module that boots silently the ports follow its boot (started
    // by a reboot request, a power cut, a power loss).
    // Only a change is written: the file written below stands until one (a
    // board that rewrites it itself, as the crossed-route fault does, keeps
    // its own).
    auto silentNow = []() {
        std::string now;
        for (const Module &m : gModules)
            now += bootsSilently(m) && unanswered(m) ? '1' : '0';
        return now;
    };
    std::atomic<bool> watching{true};
    std::string initial = silentNow();
    std::thread bootWatch([&watching, &silentNow, initial]() {
        std::string last = initial;
        while (watching) {
            std::string now = silentNow();
            if (now != last && writePorts())
                last = now;
            usleep(100000);
        }
    });
    // What each module's address leads to while its server answers (a
    // board that forwards the addresses, the virtual box, points them
    // there once and follows the ports file with routes of its own).
    std::ostringstream addresses;
    for (const Module &m : gModules)
        addresses << m.number << " " << m.frontPort << "\n";
    if (!writeFileAtomic(gRoot + "/sim/webmodules/addresses", addresses.str()) || !writePorts()) {
        fprintf(stderr, "webmodules: cannot write the ports file\n");
        return 1;
    }
    printf("webmodules: listening\n");
    {
        std::ifstream ports(gRoot + "/sim/webmodules/ports");
        std::string line;
        while (std::getline(ports, line))
            printf("%s\n", line.c_str());
    }
    fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    watching = false;
    bootWatch.join();
    unlink((gRoot + "/sim/webmodules/ports").c_str());
    unlink((gRoot + "/sim/webmodules/addresses").c_str());
    if (write(control, "quit\n", 5) == 5)
        controlThread.join();
    else
        controlThread.detach();
    unlink(controlPath.c_str());
    {
        std::unique_lock<std::mutex> lock(gConnLock);
        gStopping = true;
    }
    shutDownConnections(0);
    for (Module &m : gModules) {
        shutdown(m.frontSocket, SHUT_RDWR);
        m.frontThread.join();
        m.server->stop();
        m.serverThread.join();
    }
    std::unique_lock<std::mutex> lock(gConnLock);
    gConnDone.wait(lock, [] { return gActive == 0; });
    return 0;
}
