/*
 * Builds the simulated cards the tests use. Each maker creates a Card with its ATR, installs a
 * default-selected CardManager, then the token's applet, and copies the option fields into it. For
 * the Zul applet, writeInitializedLayout adds the folders, files and PIN and data objects of an
 * initialized token, with extra key objects in FIPS mode. For Pica, the initialized flag adds the
 * user PIN, the label and a numbered object store.
 */
#include "sim/Tokens.h"

#include "sim/CardCrypto.h"

namespace sim {

// Test-only secrets, of the lengths the header gives: 24 and 8 bytes.
Bytes testAdminKey() { return fromString("sim-test-admin-key-0024!"); }
Bytes testPicaAdminPin() { return fromString("SimAdm08"); }

Bytes zulTokenAtr() { return Card::defaultAtr(); }
Bytes picaTokenAtr() { return hex("3B DC 18 FF 81 11 FE 80 73 C8 21 13 66 01 06 01 30 80 01 8D"); }

void writeInitializedLayout(ZulApplet& zul, const ZulTokenOptions& o)
{
    const Path app{0x6666, 0x5000};
    // An empty salt option means a fresh random salt on each call, so two default tokens differ.
    // File 000F stores whichever salt is used, and every PIN-derived key below comes from it.
    const Bytes salt = o.salt.empty() ? randomBytes(20) : o.salt;
    zul.makeFolder({0x6666}, hex("00 00 00 00 00"));
    zul.makeFolder({0x6666, 0x5001}, hex("FF"));
    zul.makeFolder(app, hex("00 00 00 00 00"));
    zul.makeFile({0x6666, 0x5000, 0x000F}, salt, hex("00 FF 00"));

    ZulObject pin;
    pin.kind = ZulObject::Kind::pin;
    pin.id = 0x11;
    pin.kindValue = hex("03 00 00");
    // High nibble 1, low nibble the try count, masked so that a count above 15 cannot reach the
    // high nibble: 15 gives 1F.
    pin.attribute = std::uint8_t(0x10 | (o.userTries & 0x0F));
    pin.access = hex("00 FF 11 FF FF 21");
    // The last pinObjectKey argument is 3 outside FIPS mode and 0 in FIPS mode. In FIPS mode,
    // arguments 1 to 4 go into objects 12 to 15 below.
    pin.value = pinObjectKey(o.userPassword, salt, o.fips ? 0 : 3);
    pin.triesLeft = o.userTriesLeft;
    zul.addObject(app, pin);
    if (o.fips) {
        // The extra user keys copy the PIN object but have attribute 10 and no tries left.
        ZulObject key = pin;
        key.attribute = 0x10;
        key.triesLeft = 0;
        for (std::uint8_t i = 1; i < 5; ++i) {
            key.id = std::uint8_t(0x11 + i);
            key.value = pinObjectKey(o.userPassword, salt, i);
            zul.addObject(app, key);
        }
        // The second set 1A to 1E gets random 24-byte keys. 1A copies the user PIN object, and 1B
        // to 1E copy `key`, because second is reassigned after each add.
        ZulObject second = pin;
        for (std::uint8_t i = 0; i < 5; ++i) {
            second.id = std::uint8_t(0x1A + i);
            second.value = randomBytes(24);
            zul.addObject(app, second);
            second = key;
        }
        zul.fipsMode = true;
    }

    ZulObject data;
    data.kind = ZulObject::Kind::data;
    data.id = 0x63;
    data.kindValue = hex("02 00 00");
    data.attribute = 0x10;
    data.access = hex("FF");
    data.value = hex("11 21 FF");
    zul.addObject(app, data);

    const Bytes user = hex("00 FF 11 11");
    zul.makeFile({0x6666, 0x5000, 0x0002}, o.label, user);
    zul.makeFile({0x6666, 0x5000, 0x0004}, {}, hex("11 11 11 11"));
    zul.makeFile({0x6666, 0x5000, 0x0005}, be16(o.passwordDay), user);
    zul.makeFile({0x6666, 0x5000, 0x0006}, hex("00"), user);
    zul.makeFile({0x6666, 0x5000, 0x0007}, hex("02"), user);
    zul.makeFile({0x6666, 0x5000, 0x0008}, Bytes(6, 0), hex("00 FF 63 63"));
    zul.makeFile({0x6666, 0x5000, 0x0009}, hex("00"), user);
    zul.makeFolder({0x6666, 0x5000, 0x0220}, hex("00"));
    // In FIPS mode, file 000A holds 00 01 whatever fipsFlags says.
    zul.makeFile({0x6666, 0x5000, 0x000A}, o.fips ? hex("00 01") : o.fipsFlags, hex("00"));
    // find cannot return null here: both folders were made above.
    zul.find(app)->finalization = hex("00");
    zul.find({0x6666})->finalization = hex("00");
    zul.root().finalization = hex("00 00");
}

std::shared_ptr<Card> makeZulToken(const ZulTokenOptions& o)
{
    // Zul cards take the ATR from the options, so a test can present another model's ATR.
    auto card = std::make_shared<Card>(o.atr);
    auto& cm = card->install(std::make_unique<CardManager>(), true);
    cm.model = o.model;
    auto& zul = card->install(std::make_unique<ZulApplet>(o.generation));
    zul.info = o.info;
    zul.adminKey = o.adminKey;
    if (o.initialized)
        writeInitializedLayout(zul, o);
    return card;
}

std::shared_ptr<Card> makePicaToken(const PicaTokenOptions& o)
{
    auto card = std::make_shared<Card>(o.atr);
    auto& cm = card->install(std::make_unique<CardManager>(), true);
    cm.model = o.model;
    auto& pica = card->install(std::make_unique<PicaApplet>());
    pica.admin.value = o.adminPin;
    pica.admin.triesLeft = o.adminTriesLeft;
    pica.identifierHigh = o.identifierHigh;
    pica.identifierLow = o.identifierLow;
    pica.totalMemory = o.totalMemory;
    if (o.initialized) {
        pica.user.value = o.userPin;
        pica.user.triesLeft = o.userTriesLeft;
        pica.label = o.label;
        // The master file's object (tag 3F3F), then files F000, F001, ... below it.
        for (std::size_t i = 0; i < o.objectCount; ++i) {
            // Entry 0 is the master file's object. Entry i from 1 up gets tag 0x00F0 + i - 1 and
            // 100 bytes all equal to i, so an objectCount of 3 gives 3F3F, 00F0 and 00F1.
            if (i == 0)
                pica.objects[0] = PicaObject{0x3F3F, false, {}};
            else
                pica.objects[std::uint16_t(i)] =
                    PicaObject{std::uint16_t(0x00F0 + i - 1), false, Bytes(100, std::uint8_t(i))};
        }
    }
    return card;
}

std::shared_ptr<Card> makeGostToken(const GostTokenOptions& o)
{
    // Gost cards use Card's default ATR, since their options carry none.
    auto card = std::make_shared<Card>();
    card->install(std::make_unique<CardManager>(), true);
    auto& gost = card->install(std::make_unique<GostApplet>());
    gost.user.value = o.userPin;
    gost.admin.value = o.adminPin;
    gost.triesMax = o.triesMax;
    gost.freeMemory = o.freeMemory;
    gost.identifier = o.identifier;
    return card;
}

std::shared_ptr<Card> makeForeignCard(Bytes atr)
{
    auto card = std::make_shared<Card>(std::move(atr));
    card->install(std::make_unique<CardManager>(), true);
    return card;
}

} // namespace sim
