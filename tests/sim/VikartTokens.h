#pragma once
// Ready-made Vikart Zul, Zul4 and T5 tokens in the state a personalized
// token is in. Every value is settable; the PINs are test-only.

#include "sim/Card.h"
#include "sim/T5Applet.h"
#include "sim/VikartZulApplet.h"

#include <memory>
#include <optional>

namespace sim {

enum class VikartModel { zul16, zul32, zul46, zul46b };

Bytes vikartAtr(VikartModel model);
Bytes t5Atr(); // 3B 81 1F 00 CC 52: names no protocol

struct VikartZulTokenOptions {
    VikartModel model = VikartModel::zul32;
    bool fips = false;               // the FIPS layout and key objects (Zul4 changes them under secure messaging)
    Bytes userPin = fromString("12345678");
    Bytes adminPin = fromString("87654321");
    std::uint8_t tries = 10;         // counter file and PIN object alike
    Bytes salt;                      // empty: 20 random bytes
    std::uint8_t colour = 3;
    Bytes serialData;                // empty: the applet's default
    Bytes label = fromString("Zul token"); // in both label files (ASCII), NUL padded to 32
};

struct T5TokenOptions {
    Bytes pin = fromString("12345678");
    std::uint8_t tries = 10;
    Bytes identifier = hex("54 35 00 2A");
    std::optional<Bytes> label;      // the label file 8000/AAAA; none when not set
};

std::shared_ptr<Card> makeVikartZulToken(const VikartZulTokenOptions& options = {});
std::shared_ptr<Card> makeT5Token(const T5TokenOptions& options = {});

// The user PIN's key objects of a FIPS token for a PIN and salt: 11 and 13
// hold the PKCS#12 key of ID 1, 12 that of ID 3.
void setFipsUserKeys(VikartZulApplet& zul, const Bytes& pin, const Bytes& salt);

} // namespace sim
