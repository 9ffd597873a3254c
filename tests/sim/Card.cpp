/*
 * Simulates one card that answers APDUs from the applets installed on it. Every public method
 * takes a recursive mutex, so a test can hold lock() while still calling back in. transmit() logs
 * each command with a running index and lets armed faults override the answer. route() handles
 * SELECT by AID itself and sends every other command to the selected applet. A pull fault leaves
 * the card pulled until reinserted(). Resets clear applet session state and return to the default
 * applet.
 */
#include "sim/Card.h"

#include <algorithm>

namespace sim {

// One armed fault, matched either by CommandMatch or by absolute APDU index. Only the field for
// its kind is read.
struct Card::Fault {
    enum Kind { status, replace, truncate, pull } kind;
    std::optional<CommandMatch> match; // pull faults by index have none
    Fault(Kind k, std::optional<CommandMatch> m) : kind(k), match(std::move(m)) {}
    std::size_t index = 0;
    PullTiming timing = PullTiming::beforeExecuting;
    std::uint16_t sw = 0;
    Bytes response;
    std::size_t keep = 0;
    // Counts matching commands since the fault was set, for CommandMatch::nth.
    unsigned seen = 0;
    // A spent fault is skipped from then on.
    bool spent = false;
};

bool CommandMatch::matches(const Bytes& c) const
{
    if (c.size() < 4 || c[0] != cla || c[1] != ins)
        return false;
    // An absent P1 or P2 matches any value.
    return (!p1 || c[2] == *p1) && (!p2 || c[3] == *p2);
}

Bytes Card::defaultAtr() { return hex("3B D5 18 00 81 31 FE 7D 80 73 C8 21 10 F4"); }

Card::Card(Bytes atr) : atr_(std::move(atr)) {}

Card::~Card() = default;

Bytes Card::atr() const
{
    std::lock_guard<std::recursive_mutex> l(mutex_);
    return atr_;
}

void Card::setAtr(Bytes atr)
{
    std::lock_guard<std::recursive_mutex> l(mutex_);
    atr_ = std::move(atr);
}

void Card::installApplet(std::unique_ptr<Applet> applet, bool isDefault)
{
    std::lock_guard<std::recursive_mutex> l(mutex_);
    if (isDefault) {
        default_ = applet.get();
        // Installing a default applet also selects it right away, replacing any earlier selection.
        selected_ = default_;
    }
    applets_.push_back(std::move(applet));
}

Applet* Card::findApplet(const Bytes& aid)
{
    std::lock_guard<std::recursive_mutex> l(mutex_);
    for (auto& a : applets_)
        if (a->aid() == aid)
            return a.get();
    return nullptr;
}

Applet* Card::selectedApplet()
{
    std::lock_guard<std::recursive_mutex> l(mutex_);
    return selected_;
}

// The caller must already hold mutex_.
void Card::resetLocked()
{
    for (auto& a : applets_)
        a->resetSession();
    selected_ = default_;
}

void Card::powerOff()
{
    std::lock_guard<std::recursive_mutex> l(mutex_);
    resetLocked();
}

void Card::reset()
{
    std::lock_guard<std::recursive_mutex> l(mutex_);
    resetLocked();
}

bool Card::isPulled() const
{
    std::lock_guard<std::recursive_mutex> l(mutex_);
    return pulled_;
}

void Card::reinserted()
{
    std::lock_guard<std::recursive_mutex> l(mutex_);
    pulled_ = false;
    resetLocked();
}

ApduLog Card::log() const
{
    std::lock_guard<std::recursive_mutex> l(mutex_);
    return log_;
}

std::size_t Card::apduCount() const
{
    std::lock_guard<std::recursive_mutex> l(mutex_);
    return count_;
}

void Card::clearLog()
{
    std::lock_guard<std::recursive_mutex> l(mutex_);
    log_.records.clear();
}

void Card::failWith(CommandMatch match, std::uint16_t status)
{
    std::lock_guard<std::recursive_mutex> l(mutex_);
    Fault f(Fault::status, match);
    f.sw = status;
    faults_.push_back(f);
}

void Card::failAt(std::size_t apduIndex, std::uint16_t status)
{
    std::lock_guard<std::recursive_mutex> l(mutex_);
    Fault f{Fault::status, std::nullopt};
    f.index = apduIndex;
    f.sw = status;
    faults_.push_back(f);
}

void Card::answerWith(CommandMatch match, Bytes response)
{
    std::lock_guard<std::recursive_mutex> l(mutex_);
    Fault f(Fault::replace, match);
    f.response = std::move(response);
    faults_.push_back(f);
}

void Card::truncateAnswer(CommandMatch match, std::size_t keep)
{
    std::lock_guard<std::recursive_mutex> l(mutex_);
    Fault f(Fault::truncate, match);
    f.keep = keep;
    faults_.push_back(f);
}

void Card::pullAt(std::size_t apduIndex, PullTiming timing)
{
    std::lock_guard<std::recursive_mutex> l(mutex_);
    Fault f{Fault::pull, std::nullopt};
    f.index = apduIndex;
    f.timing = timing;
    faults_.push_back(f);
}

void Card::pullOn(CommandMatch match, PullTiming timing)
{
    std::lock_guard<std::recursive_mutex> l(mutex_);
    Fault f(Fault::pull, match);
    f.timing = timing;
    faults_.push_back(f);
}

void Card::clearFaults()
{
    std::lock_guard<std::recursive_mutex> l(mutex_);
    faults_.clear();
}

Response Card::route(const Command& c)
{
    // SELECT by AID belongs to the card; every other command to the applet.
    if (c.raw.size() >= 4 && c.cla == 0x00 && c.ins == 0xA4 && c.p1 == 0x04) {
        // SELECT by AID must carry the AID as data, so a case 1 or case 2 SELECT is refused.
        if (!c.wellFormed || !c.hasLc)
            return Response::status(sw::wrongLength);
        if (c.p2 != 0x00) // first or only occurrence, FCI
            return Response::status(sw::wrongP1P2);
        for (auto& a : applets_) {
            if (a->aid() == c.data) {
                // Both the applet being left and the one being entered drop their session state
                // before selected() runs. An unknown AID changes nothing.
                if (selected_)
                    selected_->resetSession();
                selected_ = a.get();
                a->resetSession();
                return a->selected(c);
            }
        }
        return Response::status(sw::fileNotFound); // the selection stays as it was
    }
    if (!selected_)
        return Response::status(sw::insNotSupported);
    return selected_->process(c);
}

Bytes Card::transmit(const Bytes& command)
{
    std::lock_guard<std::recursive_mutex> l(mutex_);
    ApduRecord rec;
    // The index is taken even when the card is pulled, so every transmit() call counts.
    rec.index = count_++;
    rec.command = command;
    const Command c = Command::parse(command);
    if (selected_) {
        rec.applet = selected_->name();
        // The secret flag comes from the applet selected before this command runs, including when
        // the command is a SELECT.
        rec.secret = selected_->isSecret(c);
    }
    if (pulled_) {
        rec.pulled = true;
        log_.records.push_back(rec);
        throw CardPulled();
    }

    // Each matching fault counts this command once; the first one due fires.
    Fault* due = nullptr;
    // Every unspent matching fault advances its nth counter on this command, even when an earlier
    // fault wins. For example, two faults with nth 2 on the same command both reach 2 here, and
    // only the first one fires.
    for (auto& f : faults_) {
        if (f.spent)
            continue;
        bool hit;
        if (f.match) {
            hit = f.match->matches(command) && (f.match->nth == 0 || ++f.seen == f.match->nth);
        } else {
            // An index fault is never marked spent, but it cannot match again because indexes only
            // grow.
            hit = rec.index == f.index;
        }
        if (hit && !due)
            due = &f;
    }

    Bytes answer;
    if (due && due->kind == Fault::pull) {
        due->spent = true;
        // With afterExecuting, the applet changes state but its answer is dropped.
        if (due->timing == PullTiming::afterExecuting)
            route(c);
        pulled_ = true;
        rec.pulled = true;
        log_.records.push_back(rec);
        throw CardPulled();
    }
    if (due && due->kind == Fault::status) {
        // A status fault answers without routing, so the applet never sees the command.
        answer = Response::status(due->sw).bytes();
    } else {
        answer = route(c).bytes();
        if (due && due->kind == Fault::replace)
            answer = due->response;
        else if (due && due->kind == Fault::truncate)
            answer.resize(std::min(answer.size(), due->keep));
    }
    // Only occurrence-bound faults are used up. Faults with nth 0 keep firing until clearFaults().
    if (due && due->match && due->match->nth != 0)
        due->spent = true;
    rec.response = answer;
    log_.records.push_back(rec);
    return answer;
}

} // namespace sim
