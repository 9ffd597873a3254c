#pragma once
// Plugs a simulated card into a vpcd slot: the card side of vpcd's TCP
// protocol, served from a thread of the test process.
//
// Inserted, the card stays in the reader until remove(), also across a pcscd
// restart (the thread reconnects as a token left in its reader would show up
// again). A pull fault of the card closes the socket in the middle of the
// exchange; the card then stays out until the next insert().

#include "sim/Card.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace pcsctest {

using namespace std::chrono_literals;

class VpcdCard {
public:
    explicit VpcdCard(std::uint16_t port, std::shared_ptr<sim::Card> card = nullptr);
    ~VpcdCard();
    VpcdCard(const VpcdCard&) = delete;
    VpcdCard& operator=(const VpcdCard&) = delete;

    // Connects to vpcd (retrying until it listens, up to the deadline; throws
    // std::runtime_error after it) and serves the card. The card is
    // reinserted: a pulled card answers again, from a reset state.
    void insert(std::chrono::milliseconds timeout = 5s);
    void insert(std::shared_ptr<sim::Card> card, std::chrono::milliseconds timeout = 5s);
    // Closes the connection: the reader sees the card leave.
    void remove();
    // remove() then insert() with another card. pcscd notices the change only
    // at its next poll: wait until the reader is empty in between when the
    // host must see two cards (PcscdFixture::swap does).
    void swap(std::shared_ptr<sim::Card> card, std::chrono::milliseconds timeout = 5s);

    bool inserted() const;  // insert() called and neither remove() nor a pull since
    bool connected() const; // a vpcd connection is open right now
    std::shared_ptr<sim::Card> card() const;
    std::uint16_t port() const { return port_; }

private:
    void serve();
    bool connectOnce();
    bool session(int fd);
    void closeSocket();

    const std::uint16_t port_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<sim::Card> card_;
    std::thread thread_;
    int fd_ = -1;
    bool wanted_ = false; // the card should be in the reader
    bool pulled_ = false;
};

} // namespace pcsctest
