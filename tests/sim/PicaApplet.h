#pragma once
// The Pica applet (A0 00 00 04 48 00 03 01): three PINs (references 00 user,
// 01, and 02 the administrator PIN of the token program), a label, a status
// record and an object store of numbered data objects, each with a two-byte
// tag, a read-protection flag and its content. Status words are the applet's
// own 67xx codes. The library's DataStore family speaks to the same applet.
//
// Card behaviour where the host side leaves it open:
// - selecting the applet, a reset, a power-off or logout (80 10 30) drops the
//   verified PINs;
// - a wrong PIN answers 6707 and takes one try, also the last one; once no
//   try is left every attempt answers 6706; a right PIN restores the tries;
// - change PIN needs that PIN verified; init PIN accepts a new PIN whenever
//   the administrator PIN (02) is verified; new PINs must fit the PIN's
//   length limits (6705);
// - set label stores exactly the data bytes received, whatever Lc says, and
//   needs a verified PIN;
// - the object store: allocate (2010) opens a content of the given size,
//   write piece (2040) fills it, commit (2050) stores it as a new object
//   (answer: its id, the lowest free one) or over an existing one; allocate
//   answers 6F00 when the size exceeds the free memory; every change needs a
//   verified PIN; a read-protected object reads only with a verified PIN and
//   answers 6A82 otherwise; a missing object answers 6701; 2070 erases the
//   store; read directory (2060) answers 7-byte records (id, tag, flag,
//   size) from a given id on, at most 36 per answer;
// - an allocation stays open until a commit, a new allocate, a reset
//   or a new selection; a refused allocate leaves none open; a commit
//   into an existing object replaces its content in one step, so the old
//   content stays whole until then; a new object takes the lowest free id;
// - fault switch `directoryIgnoresStart`: the directory answers from the
//   first object whatever id was asked, as a card that never advances.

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
constexpr std::uint16_t allocationTooLarge = 0x6F00;
} // namespace picasw

struct PicaObject {
    std::uint16_t tag = 0;
    bool readProtected = false;
    Bytes content;
};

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
        std::uint8_t minLength = 4;
        std::uint8_t maxLength = 32;
        bool blocked() const { return triesLeft == 0; }
    };
    Pin user;  // 00
    Pin pin01; // 01
    Pin admin; // 02
    Bytes adminExtra; // extra bytes of the last init of a PIN other than 00

    Bytes label;
    std::uint32_t identifierHigh = 0x1234ABCD; // status record bytes 26-29
    std::uint32_t identifierLow = 0x0000000A;  // status record bytes 22-25
    std::uint16_t totalMemory = 40960;
    Bytes version = hex("01 00 00");           // status record bytes 0-2
    std::map<std::uint16_t, PicaObject> objects;
    bool directoryIgnoresStart = false;

    std::uint16_t freeMemory() const;
    std::uint16_t fileCount() const { return std::uint16_t(objects.size()); }
    // 30 bytes: version, file count, free memory, per PIN 00/01/02 the state
    // (FF verified), attempts used, attempts allowed, minimum and maximum
    // length, then the identifier halves.
    Bytes statusRecord() const;

    bool isVerified(std::uint8_t ref) const;
    void resetSession() override;

private:
    Pin* pin(std::uint8_t ref);
    std::optional<std::pair<std::uint8_t, Bytes>> refAndPin(const Command& c, std::uint16_t& error) const;
    bool anyVerified() const { return verified_[0] || verified_[1] || verified_[2]; }

    Response pinCommand(const Command& c);    // 80 10
    Response objectCommand(const Command& c); // 80 20
    Response infoCommand(const Command& c);   // 80 30
    Response initPin(const Command& c);       // 80 50
    Response verify(const Command& c);
    Response change(const Command& c);
    Response allocate(const Command& c);
    Response writePiece(const Command& c);
    Response commit(const Command& c);
    Response readPiece(const Command& c);
    Response remove(const Command& c);
    Response directory(const Command& c);

    bool verified_[3] = {false, false, false};
    std::optional<Bytes> pending_; // allocated content not yet committed
};

} // namespace sim
