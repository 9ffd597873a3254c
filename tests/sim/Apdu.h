#pragma once
// Command and response APDUs as a card sees them (ISO 7816-4 short form).

#include "sim/Bytes.h"

#include <optional>

namespace sim {

// Status words the simulated applets answer with.
namespace sw {
constexpr std::uint16_t ok = 0x9000;
constexpr std::uint16_t wrongPin = 0x6300;
constexpr std::uint16_t endOfFile = 0x6282;
constexpr std::uint16_t wrongLength = 0x6700;
constexpr std::uint16_t securityNotSatisfied = 0x6982;
constexpr std::uint16_t blocked = 0x6983;
constexpr std::uint16_t conditionsNotSatisfied = 0x6985;
constexpr std::uint16_t noCurrentEf = 0x6986;
constexpr std::uint16_t wrongData = 0x6A80;
constexpr std::uint16_t fileNotFound = 0x6A82;
constexpr std::uint16_t notEnoughMemory = 0x6A84;
constexpr std::uint16_t wrongP1P2 = 0x6A86;
constexpr std::uint16_t dataNotFound = 0x6A88;
constexpr std::uint16_t fileExists = 0x6A89;
constexpr std::uint16_t wrongOffset = 0x6B00;
constexpr std::uint16_t insNotSupported = 0x6D00;
constexpr std::uint16_t claNotSupported = 0x6E00;
constexpr std::uint16_t unknownError = 0x6F00;
} // namespace sw

struct Command {
    Bytes raw;
    std::uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    // False when the bytes are not one of the four short cases; `data` and `le`
    // are then empty and handlers that take such commands read `raw` themselves.
    bool wellFormed = false;
    bool hasLc = false;
    Bytes data;
    std::optional<std::size_t> le; // Ne: 1..256 (a Le byte 00 is 256)

    static Command parse(const Bytes& raw);
};

// The Lc of a command of at least five bytes in the short form or the
// extended one (00 and two bytes), and where its data start. False when an
// extended Lc is cut short.
bool readLc(const Bytes& raw, std::size_t& lc, std::size_t& dataAt);

struct Response {
    Bytes data;
    std::uint16_t sw = sw::ok;

    static Response status(std::uint16_t s) { return {{}, s}; }
    static Response ok(Bytes d = {}) { return {std::move(d), sw::ok}; }
    Bytes bytes() const;
};

} // namespace sim
