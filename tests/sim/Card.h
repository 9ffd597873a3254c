#pragma once
// A simulated card: an ATR, applets selected by AID, an APDU log and fault
// switches. Thread-safe: a transport thread may call transmit() while the test
// thread reads the log or sets faults.

#include "sim/ApduLog.h"
#include "sim/Applet.h"

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace sim {

// The card left the reader instead of answering (the pull fault).
struct CardPulled : std::runtime_error {
    CardPulled() : std::runtime_error("card pulled") {}
};

// Which commands a fault applies to: CLA and INS, optionally P1 and P2, and
// optionally only the n-th matching command (counted from 1) after the fault
// was set; nth 0 means every matching command.
struct CommandMatch {
    std::uint8_t cla = 0;
    std::uint8_t ins = 0;
    std::optional<std::uint8_t> p1, p2;
    unsigned nth = 0;

    CommandMatch(std::uint8_t c, std::uint8_t i) : cla(c), ins(i) {}
    CommandMatch& withP1(std::uint8_t v) { p1 = v; return *this; }
    CommandMatch& withP2(std::uint8_t v) { p2 = v; return *this; }
    CommandMatch& occurrence(unsigned n) { nth = n; return *this; }
    bool matches(const Bytes& command) const;
};

enum class PullTiming {
    beforeExecuting, // the command never reaches the applet
    afterExecuting,  // the applet executes it, the answer is lost
};

class Card {
public:
    // An ATR offering T=1 (3B D5 18 00 81 31 FE 7D 80 73 C8 21 10 F4).
    static Bytes defaultAtr();

    explicit Card(Bytes atr = defaultAtr());
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    Bytes atr() const;
    void setAtr(Bytes atr);

    // Installs an applet; a default applet is selected after every reset
    // until a SELECT by AID chooses another.
    template <class A>
    A& install(std::unique_ptr<A> applet, bool isDefault = false)
    {
        A& ref = *applet;
        installApplet(std::move(applet), isDefault);
        return ref;
    }
    // The first installed applet of type A; throws std::logic_error when none.
    template <class A>
    A& applet()
    {
        std::lock_guard<std::recursive_mutex> l(mutex_);
        for (auto& a : applets_)
            if (auto* p = dynamic_cast<A*>(a.get()))
                return *p;
        throw std::logic_error("no such applet on the simulated card");
    }
    Applet* findApplet(const Bytes& aid);
    Applet* selectedApplet();

    // One exchange: command bytes in, data + SW1 SW2 out. Throws CardPulled
    // when a pull fault fires, and again for every command until reinserted().
    Bytes transmit(const Bytes& command);

    // Power off or warm reset: every applet drops its security state and the
    // default applet is selected again.
    void powerOff();
    void reset();
    bool isPulled() const;
    // The card is put back after a pull: it answers again, from a reset state.
    void reinserted();

    ApduLog log() const;
    std::size_t apduCount() const;
    void clearLog(); // drops the records; indexes keep counting

    // Fault switches. Each fires on the commands it matches until cleared,
    // except the pull faults, which fire once.
    void failWith(CommandMatch match, std::uint16_t status);      // not executed
    void failAt(std::size_t apduIndex, std::uint16_t status);     // not executed
    void answerWith(CommandMatch match, Bytes response);          // executed, answer replaced (data + SW)
    void truncateAnswer(CommandMatch match, std::size_t keep);    // executed, first `keep` answer bytes sent
    void pullAt(std::size_t apduIndex, PullTiming timing = PullTiming::beforeExecuting);
    void pullOn(CommandMatch match, PullTiming timing = PullTiming::beforeExecuting);
    void clearFaults();

    // Holds the card still while a test reads or changes applet state.
    std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock<std::recursive_mutex>(mutex_); }

private:
    struct Fault;
    void installApplet(std::unique_ptr<Applet> applet, bool isDefault);
    void resetLocked();
    Response route(const Command& c);

    mutable std::recursive_mutex mutex_;
    Bytes atr_;
    std::vector<std::unique_ptr<Applet>> applets_;
    Applet* default_ = nullptr;
    Applet* selected_ = nullptr;
    ApduLog log_;
    std::size_t count_ = 0;
    bool pulled_ = false;
    std::vector<Fault> faults_;
};

} // namespace sim
