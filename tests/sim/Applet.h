#pragma once
// An on-card application: a table from CLA/INS to handler, plus the state the
// derived class keeps. The card routes every command except SELECT by AID to
// the applet that is currently selected.

#include "sim/Apdu.h"

#include <functional>
#include <map>
#include <set>
#include <string>

namespace sim {

class Applet {
public:
    using Handler = std::function<Response(const Command&)>;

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
    void on(std::uint8_t cla, std::uint8_t ins, Handler handler, unsigned flags = none);

private:
    struct Entry {
        Handler handler;
        unsigned flags;
    };
    const Entry* find(const Command& command) const;

    std::string name_;
    Bytes aid_;
    std::map<std::uint16_t, Entry> table_;
    std::set<std::uint8_t> classes_;
};

} // namespace sim
