#pragma once
// The Pica applet (A0 00 00 04 48 00 03 01): a user PIN (reference 00) and an
// administrator PIN (reference 02) with try counters, a label, a status record
// and an object store. Status words are the applet's own 67xx codes.
//
// Card behaviour where the host side leaves it open:
// - selecting the applet, a reset, a power-off or command 1030 drops the
//   verified PINs;
// - a wrong PIN answers 6707 and takes one try; the try that blocks the PIN
//   and every later attempt answer 6706; a right PIN restores the tries;
// - init PIN accepts a new PIN whenever the administrator PIN is verified;
// - set label stores exactly the data bytes received, whatever Lc says, and
//   needs a verified PIN;
// - command 2070 erases the object store and needs a verified PIN.

#include "sim/Applet.h"

#include <map>
#include <optional>

namespace sim {

namespace picasw {
constexpr std::uint16_t fileNotFound = 0x6701;
constexpr std::uint16_t memoryFull = 0x6702;
constexpr std::uint16_t wrongPinType = 0x6703;
constexpr std::uint16_t pinNotInitialized = 0x6704;
constexpr std::uint16_t wrongPinLength = 0x6705;
constexpr std::uint16_t blocked = 0x6706;
constexpr std::uint16_t wrongPin = 0x6707;
constexpr std::uint16_t pinInitialized = 0x6708;
constexpr std::uint16_t pinRequired = 0x6709;
constexpr std::uint16_t wrongOffset = 0x670A;
constexpr std::uint16_t wrongParameters = 0x670B;
} // namespace picasw

class PicaApplet : public Applet {
public:
    static Bytes defaultAid(); // A0 00 00 04 48 00 03 01
    static constexpr std::uint8_t userRef = 0x00;
    static constexpr std::uint8_t adminRef = 0x02;

    PicaApplet();

    struct Pin {
        std::optional<Bytes> value; // nullopt: not initialized
        std::uint8_t triesMax = 10;
        std::uint8_t triesLeft = 10;
        bool blocked() const { return triesLeft == 0; }
    };
    Pin user, admin;
    Bytes adminExtra;                  // extra bytes of the last init of a PIN other than 00
    std::size_t pinLengthMin = 4, pinLengthMax = 32;

    Bytes label;
    std::uint32_t identifierHigh = 0x1234ABCD; // status record bytes 26-29
    std::uint32_t identifierLow = 0x0000000A;  // status record bytes 22-25
    std::uint16_t totalMemory = 40960;
    Bytes recordHead = hex("01 00 00");       // status record bytes 0-2
    std::map<std::uint16_t, Bytes> objects;    // the object store

    std::uint16_t freeMemory() const;
    std::uint16_t fileCount() const { return std::uint16_t(objects.size()); }
    Bytes statusRecord() const;

    bool isVerified(std::uint8_t ref) const { return ref == userRef ? userOk_ : ref == adminRef && adminOk_; }
    void resetSession() override;

private:
    Pin* pin(std::uint8_t ref);
    std::optional<std::pair<std::uint8_t, Bytes>> refAndPin(const Command& c, std::uint16_t& error) const;
    bool anyVerified() const { return userOk_ || adminOk_; }

    Response pinCommand(const Command& c);  // 80 10
    Response objectCommand(const Command& c); // 80 20
    Response infoCommand(const Command& c); // 80 30
    Response initPin(const Command& c);     // 80 50
    Response verify(const Command& c);
    Response change(const Command& c);

    bool userOk_ = false, adminOk_ = false;
};

} // namespace sim
