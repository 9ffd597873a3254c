#pragma once
// A pcscd of the test's own with vpcd readers, for tests run under
// tests/pcsc/netns-run (it refuses to start anywhere else).
//
// Each reader entry gets its own copy of the vpcd driver (entries sharing one
// driver file share one slot table) and its own ports: entry k listens on
// 35963 + 2k (slot 0) and 35964 + 2k (slot 1). pcscd names the two slots
// "<friendly name> 00 00" and "<friendly name> 00 01". netns-run keeps these
// ports out of the namespace's ephemeral range (the fixture checks).

#include "pcsc/Pcsc.h"
#include "pcsc/VpcdCard.h"

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pcsctest {

class PcscdFixture {
public:
    explicit PcscdFixture(std::vector<std::string> friendlyNames = {"Zelt ZAO Morvela MX"});
    ~PcscdFixture(); // stops pcscd, removes the cards and the files it wrote
    PcscdFixture(const PcscdFixture&) = delete;
    PcscdFixture& operator=(const PcscdFixture&) = delete;

    // Starts pcscd and waits until it lists every reader. May be called again
    // after stop(); the cards that were inserted come back by themselves.
    void start(std::chrono::milliseconds timeout = 10s);
    // Stops pcscd by its PID and waits for it to end.
    void stop();
    bool running() const { return pid_ > 0; }

    std::string readerName(std::size_t entry = 0, int slot = 0) const;
    std::uint16_t port(std::size_t entry = 0, int slot = 0) const;
    std::size_t entries() const { return names_.size(); }

    // Inserts a card into a slot and waits until the reader shows it; a card
    // already in the slot is removed first and the reader seen empty.
    VpcdCard& insert(std::shared_ptr<sim::Card> card, std::size_t entry = 0, int slot = 0,
                     std::chrono::milliseconds timeout = 5s);
    // Removes the slot's card and waits until the reader is empty.
    void remove(std::size_t entry = 0, int slot = 0, std::chrono::milliseconds timeout = 5s);
    // Takes every card out of every slot used so far, then waits until each
    // of those readers is empty; one that fails keeps none of the others in.
    // Returns a message per reader still showing a card (or failing).
    std::vector<std::string> removeAll(std::chrono::milliseconds timeout = 5s);
    // Removes, waits for empty, inserts the new card, waits for present
    // (the same as insert(), named for what the test means).
    VpcdCard& swap(std::shared_ptr<sim::Card> card, std::size_t entry = 0, int slot = 0,
                   std::chrono::milliseconds timeout = 5s);
    // The slot's card front (created on first use).
    VpcdCard& slot(std::size_t entry = 0, int slot = 0);

    const std::string& directory() const { return dir_; }
    std::string logTail() const; // the end of pcscd's own log, for failure messages

private:
    void writeConfiguration();

    std::vector<std::string> names_;
    std::string dir_;
    pid_t pid_ = -1;
    std::map<std::pair<std::size_t, int>, std::unique_ptr<VpcdCard>> slots_;
};

} // namespace pcsctest
