// A small simulated card for the applet selection sequences: it holds a set
// of applications by AID, answers SELECT, GET DATA 0183 and the Zul 80 10
// command as a card would, and keeps a log of every command it received with
// the response capacity offered. Anything it does not know gets the card's
// error, not a pass.
#ifndef TESTS_LIB_SCRIPTED_CARD_H
#define TESTS_LIB_SCRIPTED_CARD_H

#include <libapdu>

#include <cstdio>
#include <string>
#include <vector>

namespace testcard {

using libapdu::bytes;

inline std::string hex(const bytes& b)
{
    std::string s;
    char buf[4];
    for (unsigned char c : b) {
        std::snprintf(buf, sizeof buf, "%02X", c);
        if (!s.empty())
            s += ' ';
        s += buf;
    }
    return s;
}

class ScriptedCard {
public:
    struct Application {
        bytes aid;
        unsigned short selectStatus = 0x9000;   // what SELECT answers
    };

    struct Exchange {
        bytes command;
        std::size_t capacity;   // data bytes the caller accepts
    };

    explicit ScriptedCard(bytes atr = {}) : m_atr(std::move(atr)) {}

    void install(Application app) { m_apps.push_back(std::move(app)); }
    void setGetData0183(bytes data) { m_getData = std::move(data); m_hasGetData = true; }
    // The transport fails (as the plug-in's sender does) at command `n`,
    // counting from 0.
    void failTransportAt(int n) { m_failAt = n; }

    const bytes& atr() const { return m_atr; }
    const std::vector<Exchange>& log() const { return m_log; }
    int selected() const { return m_selected; }

    // Answers one command: data followed by SW1 SW2, at most `capacity`
    // data bytes.
    bytes answer(const bytes& c, std::size_t capacity)
    {
        if (m_failAt == static_cast<int>(m_log.size())) {
            m_log.push_back({c, capacity});
            throw CAException(0x80100016, "", "", 0);
        }
        m_log.push_back({c, capacity});
        if (c.size() < 4)
            return sw(0x6700);
        const unsigned char cla = c[0], ins = c[1], p1 = c[2], p2 = c[3];
        if (cla != 0x00 && cla != 0x80)
            return sw(0x6E00);
        if (cla == 0x00 && ins == 0xA4)
            return select(c, p1, p2);
        if (cla == 0x00 && ins == 0xCA)
            return getData(c, p1, p2, capacity);
        if (cla == 0x80 && ins == 0x10) {
            if (c.size() != 4)
                return sw(0x6700);
            ++m_commit;
            return sw(0x9000);
        }
        return sw(cla == 0x00 ? 0x6D00 : 0x6E00);
    }

    int commits() const { return m_commit; }

private:
    static bytes sw(unsigned short s, bytes data = {})
    {
        data.push_back(static_cast<unsigned char>(s >> 8));
        data.push_back(static_cast<unsigned char>(s));
        return data;
    }

    // SELECT by DF name only: 00 A4 04 00 Lc AID [Le].
    bytes select(const bytes& c, unsigned char p1, unsigned char p2)
    {
        if (p1 != 0x04 || p2 != 0x00)
            return sw(0x6A86);
        if (c.size() < 6)
            return sw(0x6700);
        const std::size_t lc = c[4];
        if (lc == 0 || (c.size() != 5 + lc && c.size() != 6 + lc))
            return sw(0x6700);
        const bytes aid(c.begin() + 5, c.begin() + 5 + static_cast<long>(lc));
        for (std::size_t i = 0; i < m_apps.size(); ++i) {
            if (m_apps[i].aid != aid)
                continue;
            if (m_apps[i].selectStatus != 0x9000)
                return sw(m_apps[i].selectStatus);
            m_selected = static_cast<int>(i);
            return sw(0x9000);
        }
        return sw(0x6A82);
    }

    bytes getData(const bytes& c, unsigned char p1, unsigned char p2, std::size_t capacity)
    {
        if (c.size() != 5)
            return sw(0x6700);
        if (p1 != 0x01 || p2 != 0x83 || !m_hasGetData)
            return sw(0x6A88);
        bytes data = m_getData;
        std::size_t le = c[4] == 0 ? 256 : c[4];
        if (data.size() > le)
            data.resize(le);
        if (data.size() > capacity)
            data.resize(capacity);
        return sw(0x9000, data);
    }

    bytes m_atr;
    std::vector<Application> m_apps;
    bytes m_getData;
    bool m_hasGetData = false;
    int m_failAt = -1;
    int m_selected = -1;
    int m_commit = 0;
    std::vector<Exchange> m_log;
};

// The library's transport over a scripted card. Counts its destructions.
class CardSender : public libapdu::ISender {
public:
    CardSender(ScriptedCard& card, int* destroyed = nullptr) : m_card(card), m_destroyed(destroyed) {}
    ~CardSender() override
    {
        if (m_destroyed)
            ++*m_destroyed;
    }

    void send(const bytes& command, bytes& response) override
    {
        const std::size_t capacity = response.size() >= 2 ? response.size() - 2 : 0;
        response = m_card.answer(command, capacity);
    }
    bytes atr() override { return m_card.atr(); }

private:
    ScriptedCard& m_card;
    int* m_destroyed;
};

}  // namespace testcard

#endif
