// The simulated board: the box's programs (native or cross-built under
// qemu-arm) as processes of this machine under a board root, with the
// board's stub programs first in PATH, the simulated sysfs GPIO tree and the
// LED recorder (see sim/board.h, sim/gpio/).
#ifndef SIM_NATIVEBOARD_H
#define SIM_NATIVEBOARD_H

#include "board.h"
#include "boxboard.h"
#include "sim_gpio.h"

#include <map>
#include <memory>

struct eventbus;

namespace sim {

class NativeBoard : public BoxBoard {
public:
    NativeBoard();
    ~NativeBoard() override;

    const std::string &root() const override { return board_.root(); }
    std::string describe() const override;
    std::string linesDescription() const override;
    bool installFlash() override;
    bool startBoardLines() override;
    bool startDaemons(int pass) override;
    bool startModuleLink(int pass) override;
    bool moduleLinkEnded() override;
    bool restartController() override;
    void stopBox() override;
    bool cutPower() override;
    std::string flashAtCut() const override { return flashAtCut_; }
    std::string flashCounts() override { return board_.flashCounts(); }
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
    // From /proc of this machine (hostprocesses.h).
    bool processes(std::vector<BoxProcess> *out) override;
    bool startButton(double pressAt, double releaseAt) override;
    bool buttonDone() override;
    bool startSimulator(const std::string &program, const std::vector<std::string> &args,
                        const std::string &tag) override;
    int runTool(const std::string &program, const std::vector<std::string> &args, std::string *err) override;
    void stopSimulators() override;
    std::string endedSimulator() override { return firstEnded(board_, simulators_); }
    bool restartSimulator(const std::string &program, const std::vector<std::string> &args,
                          const std::string &tag) override;
    void keepRoot() override { board_.keep = true; }
    double processStartSeconds() override { return processStart_; }
    std::string consoleLog(int pass) override;
    int runBoxProgram(const std::string &name, const std::vector<std::string> &args, std::string *out) override;
    bool setOutsideLevel(int line, int level) override;
    bool listFiles(const std::string &boxDir, bool digests, std::vector<std::string> *out) override;
    bool writeBoxFile(const std::string &boxPath, const std::string &text) override;
    bool tmpAtBoot(int pass, std::vector<std::string> *out) override;
    bool breakPart(const std::string &what) override;
    bool killDaemon(const std::string &name, std::string *why) override;
    bool stopHolder(const std::string &point, const std::string &topic, std::string *why) override;
    bool releaseHolder() override;

    // Pairs a topic with its board, because a callback of the form onNativeEvent(context, payload)
    // is not told the topic.
    struct Sink {
        NativeBoard *board;
        std::string topic;
    };

private:
    std::string boardInittab() const;
    // Whether the LED daemon, the button listener and the update daemon hold
    // their locks.
    bool daemonsUp();

    Board board_;
    std::unique_ptr<GpioTree> gpio_; // unmounted before the board's root goes
    eventbus *bus_ = nullptr;
    std::vector<Sink> sinks_;
    std::vector<BoardEvent> events_;
    std::vector<Process> simulators_;
    Process init_; // sim_init: the box's init
    std::vector<Process> programs_; // what else plays on the box's side (Ctrl-C on the console)
    Process link_;
    Process button_;
    Process holder_;
    double processStart_ = 0;
    std::map<int, std::vector<std::string>> tmpAtBoot_;
    bool silentLed_ = false, unreadableConfig_ = false, deadMux_ = false, keepTmp_ = false, losingFlash_ = false;
    bool losingJournal_ = false;
    // Broken on purpose: the LED daemon killed 5.5 s after the progress flag
    // goes on (ledKillAt_: when; -1 once done), module 4's address led to
    // module 1's web server.
    bool dyingLed_ = false, crossedRoute_ = false;
    double ledKillAt_ = 0;
    std::string flashAtCut_;

    friend void onNativeEvent(void *context, const char *payload);
};

} // namespace sim

#endif
