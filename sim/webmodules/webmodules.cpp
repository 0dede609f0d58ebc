// The simulated module web servers: the four KVD modules' upload and reboot
// pages on loopback. See README.md beside this file for the command line and
// what is recorded.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>

namespace {

const int kModules = 4;
enum Mode { ANSWER, REFUSE, DOWN };
const char *const kModeNames[] = {"answer", "refuse", "down"};

struct Module {
    int number = 0;
    Mode mode = ANSWER;
    int port = 0;
    int downSocket = -1; // bound, never listening: connections are refused
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
};

std::string gRoot;
std::string gExpectedAuth; // "Basic " + base64("root:" + password)
std::mutex gLogLock;

std::string sha256Hex(const std::string &data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
        return "error";
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; i++) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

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
    std::ofstream log(gRoot + "/sim/log/webmodules.log", std::ios::app);
    log << line << "\n";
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

// Checks the module's state and the credentials; answers 401 when refused.
bool admitted(const Module &m, const httplib::Request &req, httplib::Response &res, const char *request)
{
    const char *why = nullptr;
    if (m.mode == REFUSE)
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

void setUp(Module &m)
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
        res.status = 200;
        res.set_content("<html><body>upload done</body></html>", "text/html");
        line << "\tstatus=200\tauth=ok\tpart=name\tfilename=" << clean(part.filename)
             << "\tsize=" << part.content.size() << "\tsha256=" << sha256Hex(part.content);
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
    });
}

int reserveDownPort(Module &m)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(s, (struct sockaddr *)&addr, sizeof(addr)) != 0 ||
        getsockname(s, (struct sockaddr *)&addr, &len) != 0) {
        close(s);
        return -1;
    }
    m.downSocket = s;
    m.port = ntohs(addr.sin_port);
    return 0;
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
    fprintf(stderr, "usage: moduleWebServers ROOT [N=answer|refuse|down]... [--password-file PATH]\n");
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
    Module modules[kModules];
    for (int i = 0; i < kModules; i++)
        modules[i].number = i + 1;
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--password-file" && i + 1 < argc) {
            passwordFile = argv[++i];
            continue;
        }
        int n = arg.size() > 2 && arg[1] == '=' ? arg[0] - '0' : 0;
        std::string mode = arg.size() > 2 ? arg.substr(2) : "";
        if (n < 1 || n > kModules || (mode != "answer" && mode != "refuse" && mode != "down")) {
            usage();
            return 2;
        }
        modules[n - 1].mode = mode == "answer" ? ANSWER : mode == "refuse" ? REFUSE : DOWN;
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

    // Stop signals are taken by sigwait below, not by the server threads.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::ostringstream ports;
    for (Module &m : modules) {
        if (m.mode == DOWN) {
            if (reserveDownPort(m) != 0) {
                perror("webmodules: reserve port");
                return 1;
            }
        } else {
            setUp(m);
            m.port = m.server->bind_to_any_port("127.0.0.1");
            if (m.port <= 0) {
                fprintf(stderr, "webmodules: module %d: cannot listen\n", m.number);
                return 1;
            }
            httplib::Server *server = m.server.get();
            m.thread = std::thread([server]() { server->listen_after_bind(); });
        }
        ports << m.number << " " << m.port << " " << kModeNames[m.mode] << "\n";
    }
    std::string portsFile = gRoot + "/sim/webmodules/ports";
    if (!writeFileAtomic(portsFile, ports.str())) {
        fprintf(stderr, "webmodules: cannot write %s\n", portsFile.c_str());
        return 1;
    }
    printf("webmodules: listening\n%s", ports.str().c_str());
    fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    unlink(portsFile.c_str());
    for (Module &m : modules) {
        if (m.server)
            m.server->stop();
        if (m.thread.joinable())
            m.thread.join();
        if (m.downSocket >= 0)
            close(m.downSocket);
    }
    return 0;
}
