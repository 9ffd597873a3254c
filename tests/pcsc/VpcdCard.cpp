/*
 * Serves a simulated card to vpcd over loopback TCP. insert() connects to the slot's port and
 * starts a thread in serve(), which runs session() for each connection. While the card is still
 * wanted, that thread reconnects after vpcd goes away. remove() clears wanted_, shuts the socket
 * down, then wakes and joins the thread. fd_, wanted_, pulled_ and card_ are shared between the
 * test thread and the serving thread under mutex_, and wake_ ends the reconnect wait. Each message
 * in either direction is a two-byte big-endian length followed by its payload.
 */
#include "pcsc/VpcdCard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace pcsctest {

using Clock = std::chrono::steady_clock;

namespace {

// Delayed ACK on our side and Nagle on vpcd's turn every exchange into ~40 ms.
void quickAck(int fd)
{
    int one = 1;
    // Quick-ack mode does not stay set on Linux, so readAll sets it again before every recv.
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

bool readAll(int fd, std::uint8_t* buf, std::size_t n)
{
    while (n) {
        quickAck(fd);
        ssize_t got = recv(fd, buf, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // A return of 0 means vpcd closed the connection; either case ends the session.
        if (got <= 0)
            return false;
        buf += got;
        n -= std::size_t(got);
    }
    return true;
}

bool writeAll(int fd, const sim::Bytes& b)
{
    std::size_t off = 0;
    while (off < b.size()) {
        // MSG_NOSIGNAL turns a send on a closed connection into an error return instead of
        // SIGPIPE.
        ssize_t put = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        off += std::size_t(put);
    }
    return true;
}

bool sendMessage(int fd, const sim::Bytes& payload)
{
    // A 5-byte APDU goes out as 00 05 followed by its five bytes.
    sim::Bytes msg{std::uint8_t(payload.size() >> 8), std::uint8_t(payload.size())};
    msg.insert(msg.end(), payload.begin(), payload.end());
    return writeAll(fd, msg);
}

} // namespace

VpcdCard::VpcdCard(std::uint16_t port, std::shared_ptr<sim::Card> card) : port_(port), card_(std::move(card)) {}

VpcdCard::~VpcdCard() { remove(); }

std::shared_ptr<sim::Card> VpcdCard::card() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return card_;
}

bool VpcdCard::inserted() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return wanted_ && !pulled_;
}

bool VpcdCard::connected() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return fd_ >= 0;
}

void VpcdCard::insert(std::shared_ptr<sim::Card> card, std::chrono::milliseconds timeout)
{
    // The old session is ended and its thread joined before card_ changes, so no serving thread
    // runs while the card is replaced.
    remove();
    {
        std::lock_guard<std::mutex> l(mutex_);
        card_ = std::move(card);
    }
    insert(timeout);
}

void VpcdCard::insert(std::chrono::milliseconds timeout)
{
    // Joins any running thread so that thread_ can be assigned below; assigning to a joinable
    // std::thread calls std::terminate.
    remove();
    std::shared_ptr<sim::Card> card = this->card();
    if (!card)
        throw std::logic_error("VpcdCard::insert without a card");
    card->reinserted();
    const auto deadline = Clock::now() + timeout;
    while (!connectOnce()) {
        if (Clock::now() >= deadline)
            throw std::runtime_error("vpcd does not listen on port " + std::to_string(port_));
        std::this_thread::sleep_for(10ms);
    }
    {
        std::lock_guard<std::mutex> l(mutex_);
        // Set only after a successful connect, so an insert that times out leaves inserted()
        // false.
        wanted_ = true;
        pulled_ = false;
    }
    thread_ = std::thread([this] { serve(); });
}

void VpcdCard::remove()
{
    {
        std::lock_guard<std::mutex> l(mutex_);
        wanted_ = false;
        if (fd_ >= 0)
            shutdown(fd_, SHUT_RDWR); // wakes the serving thread in recv()
    }
    // Wakes the reconnect wait in serve(), which then sees wanted_ false at once.
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    // Closed only after the join, so the thread never reads from a descriptor that is already
    // closed and possibly reused.
    closeSocket();
}

void VpcdCard::swap(std::shared_ptr<sim::Card> card, std::chrono::milliseconds timeout)
{
    insert(std::move(card), timeout);
}

void VpcdCard::closeSocket()
{
    std::lock_guard<std::mutex> l(mutex_);
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool VpcdCard::connectOnce()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    // With nobody listening, a connect whose ephemeral port is the port it
    // calls meets itself (TCP simultaneous open): that is no vpcd, and it
    // holds the port vpcd is about to bind.
    sockaddr_in self{}, peer{};
    socklen_t selfLen = sizeof self, peerLen = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
        (self.sin_port == peer.sin_port && self.sin_addr.s_addr == peer.sin_addr.s_addr)) {
        ::close(fd);
        return false;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> l(mutex_);
    // Published under the lock because serve(), remove() and connected() read fd_ from other
    // threads.
    fd_ = fd;
    return true;
}

void VpcdCard::serve()
{
    for (;;) {
        int fd;
        {
            std::lock_guard<std::mutex> l(mutex_);
            fd = fd_;
        }
        const bool pulled = session(fd);
        closeSocket();
        std::unique_lock<std::mutex> l(mutex_);
        if (pulled)
            pulled_ = true;
        // A pull or a remove() ends the thread; any other end of the session means vpcd went away.
        if (!wanted_ || pulled_)
            return;
        // vpcd went away (pcscd stopped): the token is still in its reader,
        // so come back when a new pcscd listens.
        for (;;) {
            if (wake_.wait_for(l, 10ms, [this] { return !wanted_; }))
                return;
            // connectOnce() takes mutex_ itself, so the lock is released while it connects.
            l.unlock();
            const bool ok = connectOnce();
            l.lock();
            if (ok) {
                if (!wanted_) {
                    // remove() ran while connecting; its shutdown missed this socket.
                    ::close(fd_);
                    fd_ = -1;
                    return;
                }
                break;
            }
        }
        l.unlock();
        // A reconnected card starts again from its reset state, as a fresh insertion would.
        if (auto c = card())
            c->reinserted();
    }
}

// Serves one vpcd connection; true when the card was pulled.
bool VpcdCard::session(int fd)
{
    std::shared_ptr<sim::Card> card = this->card();
    for (;;) {
        std::uint8_t head[2];
        if (!readAll(fd, head, 2))
            return false;
        // The two header bytes give the length: 00 05 means a 5-byte payload.
        sim::Bytes payload(std::size_t(head[0] << 8 | head[1]));
        if (!readAll(fd, payload.data(), payload.size()))
            return false;
        // One-byte payloads are control codes: 0 powers off, 2 resets and 4 asks for the ATR, the
        // only code that gets an answer.
        if (payload.size() == 1) {
            switch (payload[0]) {
            case 0: card->powerOff(); break;
            case 2: card->reset(); break;
            case 4:
                if (!sendMessage(fd, card->atr()))
                    return false;
                break;
            default: break; // power on: nothing to answer
            }
            continue;
        }
        sim::Bytes answer;
        try {
            answer = card->transmit(payload);
        } catch (const sim::CardPulled&) {
            // Out before the socket closes: whoever sees the exchange fail
            // also sees the card gone.
            std::lock_guard<std::mutex> l(mutex_);
            // Set before returning, so inserted() reports false before serve() closes the socket.
            pulled_ = true;
            return true;
        }
        if (!sendMessage(fd, answer))
            return false;
    }
}

} // namespace pcsctest
