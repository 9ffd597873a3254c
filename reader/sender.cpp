/*
 * Carries libapdu commands through the host's transmit callback: each command is split into the
 * host's APDU record, and the answer comes back as data followed by SW1 SW2. Before transmitting,
 * send refuses everything once a guard check has failed, runs an armed check ahead of the first
 * outgoing command and may answer from the check's cached reply. The check calls send itself, so
 * m_checking marks its commands, which are counted and cached rather than starting the check
 * again. arm clears all guard state through disarm before storing a new check.
 */
#include "sender.h"

#include <algorithm>
#include <cstring>

namespace {

// Each failure is a CAException carrying only a numeric code: a status word or the host's own
// result.
[[noreturn]] void fail(unsigned int code)
{
    throw CAException(code, "", "", 0);
}

// Zero asks for the whole room, anything else is limited to it; le 0x80 with room 30 gives 30.
std::uint32_t capped(std::uint32_t le, std::uint32_t room)
{
    return le != 0 ? std::min(le, room) : room;
}

}  // namespace

CCryptoProAPDUSender::CCryptoProAPDUSender(TSCardTransmitFun transmit, TSupSysEContext_* host, libapdu::bytes atr)
    : m_transmit(transmit), m_host(host), m_atr(std::move(atr))
{
}

CCryptoProAPDUSender::~CCryptoProAPDUSender() = default;

libapdu::bytes CCryptoProAPDUSender::atr()
{
    return m_atr;
}

void CCryptoProAPDUSender::arm(std::function<void()> check)
{
    disarm();
    m_check = std::move(check);
    m_armed = true;
}

void CCryptoProAPDUSender::disarm()
{
    m_check = nullptr;
    m_halted = false;
    m_shareNext = false;
    m_checkSent = 0;
    m_checkCommand.clear();
    m_checkAnswer.clear();
    m_armed = false;
    m_statuses.clear();
}

void CCryptoProAPDUSender::runCheck()
{
    if (!m_check || m_checking)
        return;
    // The check is moved out before it runs, so it runs once per arm; if it raises, m_halted makes
    // every later send fail until disarm.
    std::function<void()> check;
    check.swap(m_check);
    m_checking = true;
    m_checkSent = 0;
    try {
        check();
    } catch (...) {
        m_checking = false;
        m_halted = true;
        throw;
    }
    m_checking = false;
    // Sharing is offered only when the check sent exactly one command, and only to the very next
    // send.
    m_shareNext = m_checkSent == 1;
}

void CCryptoProAPDUSender::send(const libapdu::bytes& command, libapdu::bytes& response)
{
    if (m_halted)
        fail(0x6F00);
    if (!m_checking) {
        runCheck();
        const bool share = m_shareNext;
        m_shareNext = false;
        // The cached answer serves only an identical command, and only when the caller's buffer is
        // at least as large.
        if (share && command == m_checkCommand && m_checkAnswer.size() <= response.size()) {
            response = m_checkAnswer;
            return;
        }
    }
    transmit(command, response);
    if (m_armed && response.size() >= 2)
        m_statuses.emplace_back(response.end() - 2, response.end());
    if (m_checking) {
        ++m_checkSent;
        m_checkCommand = command;
        m_checkAnswer = response;
    }
}

void CCryptoProAPDUSender::transmit(const libapdu::bytes& command, libapdu::bytes& response)
{
    TSCardInfoAPDU_ apdu;
    std::memset(&apdu, 0, sizeof apdu);

    // A buffer too small for the status word offers no data room; the
    // transmission still fails afterwards (step 5).
    const std::size_t bufferSize = response.size();
    // The buffer's size is its capacity; two bytes are kept for the status word, so 258 bytes
    // leave room for 256.
    const std::uint32_t s = static_cast<std::uint32_t>(std::min<std::size_t>(bufferSize, 0xFFFFFFFFu));
    const std::uint32_t room = s >= 2 ? s - 2 : 0;
    if (s > 0) {
        apdu.response = response.data();
        apdu.le = room;
    }

    const std::size_t n = command.size();
    const unsigned char* c = command.data();
    // The branches below pick the command's form by matching its length against these fields; a
    // case-3 command with Lc 3 is 8 bytes long.
    const std::size_t shortLc = n > 4 ? c[4] : 0;
    const std::size_t longLc = n > 6 ? (std::size_t(c[5]) << 8 | c[6]) : 0;

    if (n == 4) {
        // case 1
    } else if (n == 5) {
        apdu.le = c[4] == 0 ? s : std::min<std::uint32_t>(c[4], room);
    } else if (n > 5 && n == shortLc + 5) {
        apdu.lc = c[4];
        apdu.data = c + 5;
    } else if (n > 5 && n == shortLc + 6) {
        apdu.lc = c[4];
        apdu.data = c + 5;
        apdu.le = capped(c[n - 1], room);
    } else if (n > 7 && n == longLc + 8) {
        // The host takes the two length bytes with the data; the last byte
        // stays behind.
        apdu.lc = static_cast<std::uint32_t>(longLc + 2);
        apdu.data = c + 5;
    } else if (n > 6 && shortLc != 0 && n == shortLc + 7) {
        // Short data with a two-byte expected length (secure messaging).
        apdu.lc = c[4];
        apdu.data = c + 5;
        apdu.le = capped(std::uint32_t(c[n - 2]) << 8 | c[n - 1], room);
    } else if (n > 9 && shortLc == 0 && longLc != 0 && n == longLc + 9) {
        // Extended data length and extended expected length.
        apdu.lc = static_cast<std::uint32_t>(longLc);
        apdu.data = c + 7;
        apdu.le = capped(std::uint32_t(c[n - 2]) << 8 | c[n - 1], room);
    } else {
        fail(0x6B00);
    }
    apdu.cla = c[0];
    apdu.ins = c[1];
    apdu.p1 = c[2];
    apdu.p2 = c[3];

    // Any nonzero result from the host is raised as it stands.
    const std::uint32_t r = m_transmit(m_host, &apdu);
    if (r != 0)
        fail(r);
    m_answered = true;

    const std::uint32_t received = apdu.le;
    // On return le counts the data bytes written; a 4-byte answer becomes a 6-byte response once
    // SW1 SW2 are appended.
    if (s < 2 || received > s - 2)
        fail(0x6281);
    response.resize(received);
    response.push_back(apdu.sw1);
    response.push_back(apdu.sw2);
}
