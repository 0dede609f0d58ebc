// The virtual box as the board of the simulated box: the cross-built
// programs, unmodified, at their real paths on an ARM Linux kernel under
// qemu-system-arm (sim/vbox/vbox), with the module bank, the module web
// servers and the board's lines on this machine.
//
// The board folder ROOT (a sim::Board root, for the host's simulators):
//   ROOT/mnt/mtd/platform/  factory records and configuration written before
//                           the first boot, copied onto the flash
//   ROOT/vbox/flash.img     the flash (ext4), /mnt/mtd in the guest
//   ROOT/vbox/tools/        boxctl and vbox-lines (armel), /mnt/tools
//   ROOT/sim/               /mnt/sim in the guest: the records under sim/log
//                           (NAME-N.out: each program's output in boot N;
//                           events-N.jsonl; network.log; console-N.log)
// The test reaches the guest through a control shell on a UART
// (ROOT/vbox/ctl.sock); the board's lines (LED, reset lines, multiplexer
// select lines out, button in) come over another UART (vbox-lines in the
// guest), read at once by a thread of this board, which also passes the
// multiplexer's channel to the module bank.
//
// Environment: VBOX_ARM_STAGING (the cross build's install tree, default
// build-arm/staging), VBOX_ARM_BIN (the cross build's programs, default
// build-arm/bin), VBOX_CACHE (see sim/vbox/setup).
#ifndef SIM_VIRTUALBOARD_H
#define SIM_VIRTUALBOARD_H

#include "board.h"
#include "boxboard.h"
#include "vboxlink.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace sim {

class VirtualBoard : public BoxBoard {
public:
    VirtualBoard();
    ~VirtualBoard() override;

    const std::string &root() const override { return board_.root(); }
    std::string describe() const override;
    bool installFlash() override;
    bool startBoardLines() override;
    bool startDaemons(int pass) override;
    bool startModuleLink(int pass) override;
    bool moduleLinkEnded() override;
    bool restartController() override;
    void stopBox() override;
    bool cutPower() override;
    void poll() override;
    nlohmann::json statusTree() override;
    nlohmann::json configTree() override;
    int progressFlag() override;
    bool subscribe(const std::vector<std::string> &topics) override;
    bool publish(const std::string &topic, const std::string &payload) override;
    std::vector<BoardEvent> takeEvents() override;
    bool storeFile(const std::string &boxPath, const std::string &hostPath) override;
    bool fileExists(const std::string &boxPath) override;
    std::string programOutput(const std::string &name, int pass) override;
    std::vector<std::string> consoleClients() override;
    bool processes(std::vector<BoxProcess> *out) override;
    bool startButton(double pressAt, double releaseAt) override;
    bool buttonDone() override;
    bool startSimulator(const std::string &program, const std::vector<std::string> &args,
                        const std::string &tag) override;
    int runTool(const std::string &program, const std::vector<std::string> &args, std::string *err) override;
    void stopSimulators() override;
    std::string endedSimulator() override { return firstEnded(board_, simulators_); }
    void keepRoot() override { board_.keep = true; }
    double processStartSeconds() override { return curlStart_; }
    double bootSeconds() override { return bootTook_; }
    std::string consoleLog(int pass) override;
    int runBoxProgram(const std::string &name, const std::vector<std::string> &args, std::string *out) override;
    bool setOutsideLevel(int line, int level) override;
    bool listFiles(const std::string &boxDir, bool digests, std::vector<std::string> *out) override;
    bool tmpAtBoot(int pass, std::vector<std::string> *out) override;
    bool writeBoxFile(const std::string &boxPath, const std::string &text) override;
    bool killDaemon(const std::string &name, std::string *why) override;
    bool stopHolder(const std::string &point, const std::string &topic, std::string *why) override;
    bool releaseHolder() override;

    // Runs a shell command in the guest through the control line; its output
    // in *out; its exit status, or -1 when the guest does not answer within
    // timeoutSeconds.
    int guest(const std::string &command, std::string *out = nullptr, double timeoutSeconds = 30);
    // True while the machine runs.
    bool running();

private:
    bool connectGuest(double timeoutSeconds);
    void disconnect();
    void readLines();
    void relayLoop();
    void selectChannel(int channel);
    void sendLine(const std::string &text);
    nlohmann::json tree(const char *store, nlohmann::json &cache, double &at);
    void followPorts();

    Board board_;
    Process qemu_;
    std::vector<Process> simulators_;
    int pass_ = 0;
    bool stopping_ = false;
    int ctl_ = -1;
    int lines_ = -1;
    unsigned long seq_ = 0;
    std::string ctlBuf_;
    std::string linesBuf_;
    ClockMap clock_;
    MuxLines mux_;
    int ackFd_ = -1;
    std::thread relay_;
    std::atomic<bool> relayStop_{false};
    std::atomic<bool> linesHello_{false}; // the line reporter said hello in this boot
    std::mutex linesLock_;
    std::string forwards_;     // "P1 P2 P3 P4": where qemu forwards each module's address
    std::vector<Reach> reach_; // how each module's address answers in the guest now
    std::string portsSeen_;    // the ports file reach_ follows
    size_t eventsRead_ = 0;
    std::vector<BoardEvent> events_;
    nlohmann::json status_, config_;
    double statusAt_ = 0, configAt_ = 0;
    int flag_ = -1;
    double flagAt_ = 0;
    double pressAt_ = -1, releaseAt_ = -1;
    int buttonStep_ = 2;
    // The guest's pace: the first boot's time up to the control shell (the
    // later boots' limit is ten times it), the last boot's, one curl start
    // measured at each boot.
    int holder_ = -1; // the guest's pid of the stopped holder
    double firstBoot_ = 0, bootTook_ = 0, curlStart_ = 0;
    // A command's limit at the guest's pace: `work` seconds and `starts`
    // process starts, ten times over.
    double limit(double work, double starts) const { return 10 * (work + starts * curlStart_); }
};

} // namespace sim

#endif
