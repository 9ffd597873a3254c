// vpcd-simcard: plugs a simulated Zul or Pica token into a vpcd port and
// serves it until killed, for trying a PC/SC program by hand.
//
//   vpcd-simcard [--port N] [--kind zul|pica|none] [--label TEXT] [--model TEXT]
//
// The token is the ready state of sim::makeZulToken / sim::makePicaToken,
// with the simulator's test passwords (tests/sim/Tokens.h).

#include "pcsc/VpcdCard.h"
#include "sim/Tokens.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage(const char* argv0)
{
    std::fprintf(stderr,
                 "usage: %s [--port N] [--kind zul|pica|none] [--label TEXT] [--model TEXT]\n"
                 "  --port   vpcd port of the slot (default 35963, the first slot)\n"
                 "  --kind   zul: card manager + Zul applet; pica: card manager + Pica applet;\n"
                 "           none: a card with neither applet (default zul)\n",
                 argv0);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    unsigned long port = 35963;
    std::string kind = "zul";
    const char* label = nullptr;
    const char* model = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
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
        } else {
            return usage(argv[0]);
        }
    }

    std::shared_ptr<sim::Card> card;
    if (kind == "zul") {
        sim::ZulTokenOptions o;
        if (label)
            o.label = sim::fromString(label);
        if (model)
            o.model = sim::fromString(model);
        card = sim::makeZulToken(o);
    } else if (kind == "pica") {
        sim::PicaTokenOptions o;
        if (label)
            o.label = sim::fromString(label);
        if (model)
            o.model = sim::fromString(model);
        card = sim::makePicaToken(o);
    } else if (kind == "none") {
        card = sim::makeForeignCard();
    } else {
        return usage(argv[0]);
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); // the serving thread inherits the mask

    pcsctest::VpcdCard slot(std::uint16_t(port), card);
    try {
        slot.insert(std::chrono::hours(24));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("simulated %s token in vpcd port %lu; stop with Ctrl-C\n", kind.c_str(), port);
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    slot.remove();
    std::printf("%zu APDUs exchanged\n", card->apduCount());
    return 0;
}
