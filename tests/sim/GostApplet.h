#pragma once
// The Gost applet (A0 00 00 04 48 01 01 01 06 02): a status record, random
// bytes, two PINs and an object store of objects with numbered attributes.
//
// Card behaviour where the host side leaves it open:
// - PINs: reference 01 the user PIN, 00 the administrator PIN; one maximum
//   of attempts for both (status byte 11), attempts used per PIN (bytes 12
//   and 13), byte 0 non-zero while a PIN is verified. A wrong PIN answers
//   6DA0 and takes one try, also the last; once no try is left every attempt
//   answers 6DA4; a right PIN restores the tries. Selecting the applet, a
//   reset or a power-off drop the verified state.
// - change (80 10 10) carries the old and the new PIN: the old one is checked
//   like a login (a wrong one takes a try), the new one must have 6 to 32
//   bytes (6D63); no earlier login is needed.
// - logout (80 15 20) answers 01 01 when no PIN was verified.
// - objects: new object (80 12 20) answers the lowest free handle from 0x0101
//   on; new object, delete object and write attribute need the user PIN
//   verified (6D10). An object whose attribute 02 is 01 is private: without
//   the user PIN its attribute 11 is not read (6D82) and list attributes
//   leaves that value empty. Status words: 6D60 no such object, 6D82 no such
//   attribute, 6D31 memory full, 6D13 malformed command.
// - memory: `freeMemory` is what an empty store has; every attribute value
//   uses its length. A write attribute replaces the value in one step.
// - write attribute takes Lc as one byte or as 00 LH LL; a host that passes
//   the plug-in's long form gives 00 XH XL with X = the real length + 2 and
//   the real length bytes at the start of the data, and no Le: both are
//   taken.
// - the label (80 17, P1 20 write, P1 10 read) is kept as written, at most
//   32 bytes (longer: 6A80), padded with spaces to 32; writing takes the
//   byte 02 after the label in the place of Le; reading answers 20 (the
//   stored length) followed by the 32 bytes;
// - a label command with a wrong P1, P2 or trailing byte answers 6D13.

#include "sim/Applet.h"

#include <map>
#include <optional>

namespace sim {

namespace gostsw {
constexpr std::uint16_t pinRequired = 0x6D10;
constexpr std::uint16_t wrongParameters = 0x6D13;
constexpr std::uint16_t memoryFull = 0x6D31;
constexpr std::uint16_t noObject = 0x6D60;
constexpr std::uint16_t wrongPinLength = 0x6D63;
constexpr std::uint16_t noAttribute = 0x6D82;
constexpr std::uint16_t wrongPin = 0x6DA0;
constexpr std::uint16_t blocked = 0x6DA4;
constexpr std::uint16_t notLoggedIn = 0x0101;
} // namespace gostsw

struct GostObject {
    std::uint8_t objectClass = 4;
    std::map<std::uint32_t, Bytes> attributes;
    bool isPrivate() const;
    // The attribute's value, or nullptr.
    const Bytes* attribute(std::uint32_t number) const;
};

class GostApplet : public Applet {
public:
    static Bytes defaultAid();
    static constexpr std::uint8_t userRef = 0x01;
    static constexpr std::uint8_t adminRef = 0x00;
    GostApplet();

    Bytes version = hex("01 02 03 04");
    std::uint16_t keyCount = 2, containerCount = 1; // the two numbers the record carries before the free memory
    std::uint16_t freeMemory = 16;                  // of the empty store
    Bytes identifier = hex("47 4F 53 54 00 00 00 01");
    Bytes label = fromString("Gost token");

    struct Pin {
        std::optional<Bytes> value;
        std::uint8_t used = 0;
    };
    Pin user, admin;
    std::uint8_t triesMax = 10;
    std::map<std::uint16_t, GostObject> objects;

    std::uint16_t memoryLeft() const;
    bool isVerified(std::uint8_t ref) const { return ref == userRef ? userVerified_ : ref == adminRef && adminVerified_; }
    // 24 bytes: verified flag, version, the three numbers high byte first,
    // tries maximum, tries used of the user and administrator PIN, 2 zero
    // bytes, identifier.
    Bytes statusRecord() const;
    void resetSession() override;

private:
    Response status(const Command& c);
    Response random(const Command& c);
    Response pinCommand(const Command& c);   // 80 10
    Response objectCommand(const Command& c); // 80 12
    Response attributeCommand(const Command& c); // 80 13
    Response checkPin(std::uint8_t ref, const Bytes& given);
    Response writeAttribute(const Command& c);
    bool readable(const GostObject& o, std::uint32_t attribute) const;

    bool userVerified_ = false;
    bool adminVerified_ = false;
    Response labelCommand(const Command& c);
};

} // namespace sim
