// vpcd-simcard: plugs a simulated Zul or Pica token into a vpcd slot and
// serves it, for trying a PC/SC program by hand.
//
//   vpcd-simcard [--port N] [--kind zul|pica|none] [--label TEXT] [--model TEXT]
//   netns-run vpcd-simcard --reader NAME [--kind ...] [-- PROGRAM [ARG...]]
//
// With a port it serves a pcscd already running with vpcd until killed. With
// --reader (under netns-run) it starts a private pcscd whose reader bears
// that name, inserts the token into its first slot and runs PROGRAM, ending
// when PROGRAM ends (or when killed, without PROGRAM). The token is the ready
// state of sim::makeZulToken / sim::makePicaToken, with the simulator's test
// passwords (tests/sim/Tokens.h).

#include "pcsc/PcscdFixture.h"
#include "sim/Tokens.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage(const char* argv0)
{
    std::fprintf(stderr,
                 "usage: %s [--port N | --reader NAME] [--kind zul|pica|none] [--label TEXT] [--model TEXT]\n"
                 "          [-- PROGRAM [ARG...]]\n"
                 "  --port    vpcd port of a running pcscd's slot (default 35963, the first slot)\n"
                 "  --reader  start a private pcscd with a reader of this name (run under netns-run)\n"
                 "  --kind    zul: card manager + Zul applet; pica: card manager + Pica applet;\n"
                 "            none: a card with neither applet (default zul)\n",
                 argv0);
    return 2;
}

std::shared_ptr<sim::Card> makeCard(const std::string& kind, const char* label, const char* model)
{
    if (kind == "zul") {
        sim::ZulTokenOptions o;
        if (label)
            o.label = sim::fromString(label);
        if (model)
            o.model = sim::fromString(model);
        return sim::makeZulToken(o);
    }
    if (kind == "pica") {
        sim::PicaTokenOptions o;
        if (label)
            o.label = sim::fromString(label);
        if (model)
            o.model = sim::fromString(model);
        return sim::makePicaToken(o);
    }
    if (kind == "none")
        return sim::makeForeignCard();
    return nullptr;
}

// Runs the program to its end; its exit status, or 128 + the signal.
int runProgram(char** argv, const sigset_t& blocked)
{
    const pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
        execvp(argv[0], argv);
        std::perror(argv[0]);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char** argv)
{
    unsigned long port = 35963;
    std::string kind = "zul";
    const char* label = nullptr;
    const char* model = nullptr;
    const char* reader = nullptr;
    char** program = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            program = argv + i + 1;
            break;
        }
        if (i + 1 >= argc)
            return usage(argv[0]);
        if (a == "--port") {
            char* end = nullptr;
            port = std::strtoul(argv[++i], &end, 0);
            if (*end || port == 0 || port > 65535)
                return usage(argv[0]);
        } else if (a == "--kind") {
            kind = argv[++i];
        } else if (a == "--label") {
            label = argv[++i];
        } else if (a == "--model") {
            model = argv[++i];
        } else if (a == "--reader") {
            reader = argv[++i];
        } else {
            return usage(argv[0]);
        }
    }
    if ((program && (!reader || !*program)))
        return usage(argv[0]);
    std::shared_ptr<sim::Card> card = makeCard(kind, label, model);
    if (!card)
        return usage(argv[0]);

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); // the serving threads inherit the mask

    int status = 0;
    try {
        if (reader) {
            pcsctest::PcscdFixture pcscd({reader});
            pcscd.start();
            pcscd.insert(card);
            std::printf("simulated %s token in reader \"%s\"\n", kind.c_str(), pcscd.readerName().c_str());
            std::fflush(stdout);
            if (program) {
                status = runProgram(program, stopSignals);
            } else {
                int sig = 0;
                sigwait(&stopSignals, &sig);
            }
        } else {
            pcsctest::VpcdCard slot(std::uint16_t(port), card);
            slot.insert(std::chrono::hours(24));
            std::printf("simulated %s token in vpcd port %lu; stop with Ctrl-C\n", kind.c_str(), port);
            std::fflush(stdout);
            int sig = 0;
            sigwait(&stopSignals, &sig);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("%zu APDUs exchanged\n", card->apduCount());
    return status;
}
