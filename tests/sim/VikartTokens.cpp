/*
 * Builds the simulated Vikart Zul, Zul4 and T5 tokens. makeVikartZulToken picks the applet model
 * from the token model, then writes one of two layouts. The plain layout has counter, colour and
 * label files plus MD5-derived key objects 01 and 05. The FIPS layout lives under 6666/5000 and
 * has random key objects, and setFipsUserKeys then replaces three of them with keys derived from
 * the user PIN. makeT5Token installs a default T5 applet and copies in the PIN, tries, identifier
 * and optional label.
 */
#include "sim/VikartTokens.h"

#include "sim/CardCrypto.h"

namespace sim {

Bytes vikartAtr(VikartModel model)
{
    switch (model) {
    case VikartModel::zul16: return hex("3B E2 00 FF C1 10 31 FE 55 C8 02 9C");
    case VikartModel::zul32: return hex("3B F2 98 00 FF C1 10 31 FE 55 C8 03 15");
    case VikartModel::zul46: return hex("3B F2 18 00 00 C1 0A 31 FE 55 C8 06 00");
    case VikartModel::zul46b: return hex("3B F2 18 00 02 C1 0A 31 FE 58 C8 09 75");
    }
    // Reached only for a value outside the enum, giving an empty ATR.
    return {};
}

Bytes t5Atr() { return hex("3B 81 1F 00 CC 52"); }

void setFipsUserKeys(VikartZulApplet& zul, const Bytes& pin, const Bytes& salt)
{
    // 11 and 13 share the key of ID 1, and 12 gets ID 3. operator[] creates an object if the id is
    // missing.
    zul.objects[0x11].key = pinObjectKey(pin, salt, 1);
    zul.objects[0x12].key = pinObjectKey(pin, salt, 3);
    zul.objects[0x13].key = pinObjectKey(pin, salt, 1);
}

std::shared_ptr<Card> makeVikartZulToken(const VikartZulTokenOptions& o)
{
    auto card = std::make_shared<Card>(vikartAtr(o.model));
    // Both 46 models run the Zul4 applet; the others run the Zul one.
    const bool zul4 = o.model == VikartModel::zul46 || o.model == VikartModel::zul46b;
    auto& zul = card->install(std::make_unique<VikartZulApplet>(zul4 ? VikartZulApplet::Model::zul4
                                                                      : VikartZulApplet::Model::zul),
                              true);
    if (!o.serialData.empty())
        zul.serialData = o.serialData;
    const Bytes salt = o.salt.empty() ? randomBytes(20) : o.salt;
    const Bytes free = hex("00 00");
    zul.makeFolder({0x6666}, hex("00"));
    zul.makeFile({0x6666, 0x0001}, Bytes(16, 0x00), free);
    zul.makeFolder({0x6666, 0x1000}, hex("05"));
    Bytes label = o.label;
    // Longer labels are cut to 32 bytes, and shorter ones are NUL-padded.
    label.resize(32, 0x00);
    VikartZulObject pin;
    pin.triesMax = pin.triesLeft = o.tries;
    if (!o.fips) {
        // Counter file: the try count twice, then the salt without its first two bytes, so a
        // 20-byte salt gives 20 bytes in all.
        zul.makeFile({0x6666, 0x1000, 0x0004}, Bytes{o.tries, o.tries} + Bytes(salt.begin() + 2, salt.end()), free);
        zul.makeFile({0x6666, 0x1000, 0x0006}, Bytes{o.colour}, hex("00 05"));
        zul.makeFile({0x6666, 0x1000, 0x0005}, label, hex("00 01"));
        zul.makeFile({0x6666, 0x1000, 0x0002}, label, hex("00 01"));
        pin.key = VikartZulApplet::md5Key(o.userPin);
        zul.objects[0x01] = pin;
        pin.key = VikartZulApplet::md5Key(o.adminPin);
        zul.objects[0x05] = pin;
        return card;
    }
    zul.fipsMode = true;
    zul.makeFolder({0x6666, 0x5000}, hex("00"));
    zul.makeFile({0x6666, 0x5000, 0x0002}, label, hex("00 11"));
    // FIPS counter file: the whole salt, 21 zero bytes, then the try count twice. A 20-byte salt
    // gives 43 bytes.
    Bytes counter = salt + Bytes(21, 0x00) + Bytes{o.tries, o.tries};
    zul.makeFile({0x6666, 0x5000, 0x000F}, counter, free);
    zul.makeFile({0x6666, 0x5000, 0x000A}, Bytes{0x00, 0x01, o.colour}, hex("00 FF"));
    // Each key object starts random. setFipsUserKeys then overwrites 11 to 13, which leaves 1A to
    // 1C random.
    for (std::uint8_t id : {0x11, 0x12, 0x13, 0x1A, 0x1B, 0x1C}) {
        pin.key = randomBytes(24);
        zul.objects[id] = pin;
    }
    setFipsUserKeys(zul, o.userPin, salt);
    return card;
}

std::shared_ptr<Card> makeT5Token(const T5TokenOptions& o)
{
    auto card = std::make_shared<Card>(t5Atr());
    auto& t5 = card->install(std::make_unique<T5Applet>(), true);
    t5.pin = o.pin;
    // The try counter starts full.
    t5.triesMax = t5.triesLeft = o.tries;
    t5.identifier = o.identifier;
    // Without a label option, the card has no 8000 folder at all.
    if (o.label) {
        t5.makeFolder({0x8000});
        t5.makeFile({0x8000, 0xAAAA}, *o.label, false);
    }
    return card;
}

} // namespace sim
