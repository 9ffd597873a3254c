#pragma once
// Ready-made simulated tokens in the state a personalized token is in.
// Every value is settable; the defaults are plausible and test-only (the
// administrator secrets are the simulator's own, not those of real cards).

#include "sim/Card.h"
#include "sim/CardManager.h"
#include "sim/GostApplet.h"
#include "sim/PicaApplet.h"
#include "sim/ZulApplet.h"

#include <memory>
#include <string>

namespace sim {

Bytes testAdminKey();     // 24 bytes
Bytes testPicaAdminPin(); // 8 bytes

// ATRs of the token models (both offer T=1).
Bytes zulTokenAtr();  // 3B D5 18 00 81 31 FE 7D 80 73 C8 21 10 F4
Bytes picaTokenAtr(); // 3B DC 18 FF 81 11 FE 80 73 C8 21 13 66 01 06 01 30 80 01 8D

struct ZulTokenOptions {
    Bytes atr = zulTokenAtr();
    Bytes model = fromString("MV1.0");      // card manager item 01
    ZulApplet::Generation generation = ZulApplet::Generation::zul;
    ZulApplet::Info info{};
    Bytes adminKey = testAdminKey();
    // The layout an initialization leaves; false gives an empty master file.
    bool initialized = true;
    Bytes userPassword = fromString("12345678");
    Bytes salt;                              // empty: 20 random bytes
    std::uint8_t userTries = 15;             // PIN object attribute 10 | tries
    std::uint8_t userTriesLeft = 15;
    Bytes label = fromString("Zul token");
    std::uint16_t passwordDay = 20000;       // file 0005: days since 1970-01-01
    Bytes fipsFlags = hex("05 00 01 00 05 01"); // file 000A
    // FIPS mode: file 000A holds 00 01, the user set 11-15 holds keys 0-4 of
    // the password, the second set 1A-1E random keys (see ZulApplet.h).
    bool fips = false;
};

struct PicaTokenOptions {
    Bytes atr = picaTokenAtr();
    Bytes model = fromString("Morvela MX");
    Bytes userPin = fromString("12345678");  // empty optional: see initialized
    Bytes adminPin = testPicaAdminPin();
    bool initialized = true;                 // false: user PIN not initialized, no label
    std::uint8_t userTriesLeft = 10;
    std::uint8_t adminTriesLeft = 10;
    Bytes label = fromString("Pica token");
    std::uint32_t identifierHigh = 0x1234ABCD;
    std::uint32_t identifierLow = 0x0000000A;
    std::uint16_t totalMemory = 40960;
    // Object store entries: the master file's object, then files of 100 bytes.
    std::size_t objectCount = 3;
};

struct GostTokenOptions {
    Bytes userPin = fromString("12345678");
    Bytes adminPin = fromString("SimGostAdmin");
    std::uint8_t triesMax = 10;
    std::uint16_t freeMemory = 60000;
    Bytes identifier = hex("47 4F 53 54 0A 1B 2C FF");
};

// Card manager (default-selected) + Gost applet with an empty object store.
std::shared_ptr<Card> makeGostToken(const GostTokenOptions& options = {});

// Card manager (default-selected) + Zul applet.
std::shared_ptr<Card> makeZulToken(const ZulTokenOptions& options = {});
// Card manager (default-selected) + Pica applet.
std::shared_ptr<Card> makePicaToken(const PicaTokenOptions& options = {});
// A card that carries neither applet (the card manager only).
std::shared_ptr<Card> makeForeignCard(Bytes atr = zulTokenAtr());

// Writes the layout of an initialized Zul token into the applet (used by
// makeZulToken; exposed for tests that build a card of their own).
void writeInitializedLayout(ZulApplet& zul, const ZulTokenOptions& options);

} // namespace sim
