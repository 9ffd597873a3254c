#pragma once
// An on-card application: a table from CLA/INS to handler, plus the state the
// derived class keeps. The card routes every command except SELECT by AID to
// the applet that is currently selected.

#include "sim/Apdu.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sim {

// A length a command's header must give: the number of data bytes (Lc) or
// the number of answer bytes asked for (Ne; 0 without Le), within min..max.
struct Length {
    std::size_t min = 0, max = 65536;
    static Length any() { return {}; }
    static Length absent() { return {0, 0}; }
    static Length present() { return {1, 65536}; }
    static Length exactly(std::size_t n) { return {n, n}; }
    bool admits(std::size_t n) const { return n >= min && n <= max; }
};

// The header of one command as the card knows it. Anything else is refused
// before the handler runs; an empty list of P1 or P2 values leaves that byte
// to the handler (an offset, a tag, a reference).
struct Header {
    std::vector<std::uint8_t> p1, p2;
    Length lc, le;
};

class Applet {
public:
    using Handler = std::function<Response(const Command&)>;

    // The card's own words for a header it refuses.
    struct Refusals {
        std::uint16_t cla = sw::claNotSupported;
        std::uint16_t ins = sw::insNotSupported;
        std::uint16_t p1p2 = sw::wrongP1P2;
        std::uint16_t length = sw::wrongLength;
    };

    // Per-command flags of the dispatch table.
    enum Flags : unsigned {
        none = 0,
        // Data (and answer) hold a PIN, a key or a MAC: the APDU log hides them.
        secret = 1,
        // The command is handed over even when its lengths are not a short ISO
        // case (some applets take an Lc that does not count the data).
        anyLength = 2,
    };

    Applet(std::string name, Bytes aid);
    virtual ~Applet();
    Applet(const Applet&) = delete;
    Applet& operator=(const Applet&) = delete;

    const std::string& name() const { return name_; }
    const Bytes& aid() const { return aid_; }

    // SELECT by AID reached this applet; its session state is already reset.
    virtual Response selected(const Command& select);
    // Power-off, reset or a new selection: drop verified PINs, challenges,
    // authentication and the current file. Stored data stay.
    virtual void resetSession() {}

    Response process(const Command& command);
    bool isSecret(const Command& command) const;

protected:
    void on(std::uint8_t cla, std::uint8_t ins, Handler handler, unsigned flags = none, Header header = {});
    void on(std::uint8_t cla, std::uint8_t ins, Handler handler, Header header)
    {
        on(cla, ins, std::move(handler), none, std::move(header));
    }
    // The status word as this card puts it on the wire: its own codes for
    // the ISO ones, its byte order. Every answer of the applet passes here.
    virtual std::uint16_t onWire(std::uint16_t status) const { return status; }

    Refusals refusals;

private:
    struct Entry {
        Handler handler;
        unsigned flags;
        Header header;
    };
    const Entry* find(const Command& command) const;
    Response answer(const Command& command) const;

    std::string name_;
    Bytes aid_;
    std::map<std::uint16_t, Entry> table_;
    std::set<std::uint8_t> classes_;
};

} // namespace sim
