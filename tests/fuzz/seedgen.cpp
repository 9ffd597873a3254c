// Writes the harnesses' seed corpora from the simulated cards' real answers:
// each seed is a harness script run against a simulated token, with the
// answers the card gave recorded in the harness's input format.
// Usage: fuzz_seedgen OUTDIR   (the tree keeps them in tests/fuzz/corpus/)
#include "common/HostDriver.h"
#include "common/ReplaySender.h"
#include "common/TokenDriver.h"

#include "SimChannel.h"
#include "sim_sender.h"

#include "javajoker_containers.h"
#include "zul_containers.h"

#include "sim/CardManager.h"
#include "sim/CardRsa.h"
#include "sim/GostApplet.h"
#include "sim/IdprotectApplet.h"
#include "sim/Tokens.h"
#include "sim/VikartTokens.h"

#ifdef MORVELA_SEED_TOOL
#include "common/FakePcsc.h"
#include "exception.h"
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using fuzz::Bytes;
using fuzz::Output;

namespace {

std::filesystem::path outdir;

// Puts each seed at OUTDIR/harness/name, creating the harness folder on first use. Because the
// file is opened with trunc, running the tool again over the same OUTDIR replaces seeds of the
// same name instead of appending to them.
void writeSeed(const std::string& harness, const std::string& name, const Bytes& content)
{
    const std::filesystem::path dir = outdir / harness;
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

// Everything the cards answered and everything the library sent, for the
// parser harnesses.
std::vector<Bytes> seenAnswers;
// Each command the recording sender saw, in first-seen order, with duplicates dropped by keep.
std::vector<Bytes> seenCommands;
// Answers of the families that read BER-TLV, for the reader's harness.
std::vector<Bytes> berAnswers;
// Set only for the DataStore, Gost and Idprotect runs in tokenFamilies, so only those families'
// answers reach berAnswers.
bool keepBer = false;

// Appends b unless an equal byte string is already listed. The check is a linear scan, and the
// list keeps the order in which answers first appeared.
void keep(std::vector<Bytes>& list, const Bytes& b)
{
    for (const Bytes& x : list)
        if (x == b)
            return;
    list.push_back(b);
}

// ------------------------------------------------------------ token families

using CardMaker = std::function<std::shared_ptr<sim::Card>()>;

// Runs one token script against a fresh card from make and returns the seed: the script as a
// chunk, followed by the raw answers the card gave. It also harvests those answers and the
// commands for the parser harnesses.
Bytes tokenSeed(unsigned short applet, const CardMaker& make, const Bytes& script)
{
    std::shared_ptr<sim::Card> card = make();
    simtoken::SimSender sim(card);
    // The forger's scheme follows the applet, and the same forger later tells which recorded
    // answers carry the extra leading byte that the walk below skips.
    const fuzz::AnswerForger forger(fuzz::AnswerForger::schemeOf(applet));
    auto recording = std::make_unique<fuzz::RecordingSender>(sim, &forger);
    // The raw pointer is taken before the move, because afterwards recording is empty and the
    // answers can only be reached through rec.
    fuzz::RecordingSender* rec = recording.get();
    std::unique_ptr<libapdu::ISender> sender(std::move(recording));
    std::unique_ptr<libapdu::IToken> token = libapdu::IToken::create(sender);
    // The script begins with the ATR model byte that script() writes first; atrOf consumes it, so
    // runTokenScript starts at the first operation.
    fuzz::Input s(script);
    (void)fuzz::atrOf(s);
    // A card error ends the run early, but everything recorded up to that point still goes into
    // the seed.
    try {
        token->selectApplet(applet);
        fuzz::runTokenScript(*token, applet, s);
    } catch (const CAException&) {
    }
    Output out;
    // The seed's format is one chunk holding the whole script, then the answers exactly as the
    // recorder wrote them.
    out.chunk(script).raw(rec->answers.bytes());
    fuzz::Input answers(rec->answers.bytes());
    // Walks the recorded answers in step with the commands. Where the forger wrapped command i,
    // one byte is read and dropped before that answer's chunk.
    for (std::size_t i = 0; !answers.empty(); ++i) {
        if (i < rec->commands.size() && forger.wrapped(rec->commands[i]))
            (void)answers.byte();
        const Bytes a = answers.chunk();
        // The last two bytes are taken as the status word and cut off. For example, answer 6F 00
        // 90 00 is kept as 6F 00, while a two-byte status-only answer adds nothing.
        if (a.size() > 2) {
            keep(seenAnswers, Bytes(a.begin(), a.end() - 2));
            if (keepBer)
                keep(berAnswers, Bytes(a.begin(), a.end() - 2));
        }
    }
    for (const Bytes& c : rec->commands)
        keep(seenCommands, c);
    return out.bytes();
}

// Joins three byte strings; a is taken by value so it can be extended and returned.
Bytes cat3(Bytes a, const Bytes& b, const Bytes& c)
{
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
}

// Lays out a token script: the ATR model byte, then the operation bytes in ops, then tail copied
// raw, with no length prefix on either part.
Bytes script(std::uint8_t atr, std::initializer_list<std::uint8_t> ops, const Bytes& tail = {})
{
    Output o;
    o.byte(atr);
    for (std::uint8_t b : ops)
        o.byte(b);
    o.raw(tail);
    return o.bytes();
}

// The login operation byte followed by the PIN in Output's text encoding.
Bytes pinLogin(const std::string& pin)
{
    Output o;
    o.byte(fuzz::OpPinLogin).text(pin);
    return o.bytes();
}

constexpr std::uint8_t kJava10 = 5;   // model index of the simulated Zul token's ATR
// ATR model byte given to the DataStore and Gost scripts.
constexpr std::uint8_t kMorvelaMx = 11;

// Certificates the container seeds used, for the certificate walk.
std::vector<Bytes> certificates;

// Concatenation, used to put a login in front of the file-system operations.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Files the script of fsSeedOps finds: a folder below the carrier's root
// and a file in it, written through the library before the recording.
const libapdu::path kSeedFolder = {0xE00E, 0x0B00, 0xCC01};
// The file lies inside kSeedFolder; populate creates both, and fsSeedOps selects each one.
const libapdu::path kSeedFile = {0xE00E, 0x0B00, 0xCC01, 0xF001};

// A session over the card that nothing records.
std::unique_ptr<libapdu::IToken> plainToken(std::shared_ptr<sim::Card> card)
{
    // The sender is not wrapped in a RecordingSender, so populate's and containerSeed's setup
    // traffic never reaches a seed.
    std::unique_ptr<libapdu::ISender> sender(new simtoken::SimSender(std::move(card)));
    return libapdu::IToken::create(sender);
}

// Prepares a card before it is recorded: logs in with pin, creates kSeedFolder and a 16-byte file
// of 0x5A bytes in it, and writes the label "seed". Each stage has its own try, so if one stage
// fails the later ones are still attempted.
void populate(unsigned short applet, const std::shared_ptr<sim::Card>& card, const std::string& pin)
{
    std::unique_ptr<libapdu::IToken> token = plainToken(card);
    try {
        token->selectApplet(applet);
        token->pin()->select(token->pin()->pathUser());
        token->pin()->login(libapdu::bytes(pin.begin(), pin.end()));
    } catch (const CAException&) {
    }
    const libapdu::CAdapter adapter = libapdu::TokenToAdapter(token.get());
    try {
        libapdu::CFileInfo folder;
        // The folder's type code passed to FileCreatePath.
        folder.type = 2;
        libapdu::FileCreatePath(adapter, kSeedFolder, folder);
        libapdu::FileCreateAndWrite(adapter, kSeedFile, libapdu::FileMakeFileInfo(adapter, 16, false),
                                    libapdu::bytes(16, 0x5A));
    } catch (const CAException&) {
    }
    try {
        token->label()->write(libapdu::bytes{'s', 'e', 'e', 'd'});
    } catch (const CAException&) {
    }
}

// Encodes a path as its element count in one byte, then each id as a word. For example, {0xE00E,
// 0x0B00} gives 02 and then two words; an empty path is the single byte 0.
Bytes pathArg(const libapdu::path& p)
{
    Output o;
    o.byte(static_cast<std::uint8_t>(p.size()));
    for (unsigned short id : p)
        o.word(id);
    return o.bytes();
}

// File-system operations that expect a card prepared by populate. They select the empty path, then
// the intermediate folder, kSeedFolder and kSeedFile, taking info and listings at each. After that
// they read the file whole and then with OpFsRead 4, 2, and finally select {0x3F00, 0x6666}.
Bytes fsSeedOps()
{
    using namespace fuzz;
    Output o;
    o.byte(OpFsSelect).byte(0).byte(OpFsInfo).byte(OpFsList).byte(1).byte(OpFsList).byte(2);
    o.byte(OpFsSelect).raw(pathArg({0xE00E, 0x0B00})).byte(OpFsList).byte(2);
    o.byte(OpFsSelect).raw(pathArg(kSeedFolder)).byte(OpFsInfo).byte(OpFsList).byte(1);
    o.byte(OpFsSelect).raw(pathArg(kSeedFile)).byte(OpFsInfo).byte(OpFileRead);
    o.byte(OpFsRead).word(4).word(2);
    o.byte(OpFsSelect).raw(pathArg({0x3F00, 0x6666})).byte(OpFsList).byte(2);
    return o.bytes();
}

// The PIN is changed to itself, so the later steps still see the same PIN. After the logout, a
// login with "wrong-pin" records the card's refusal, and OpPinInfo records the state that follows
// it.
Bytes pinSeedOps(const std::string& pin)
{
    using namespace fuzz;
    return Output()
        .byte(OpPinPaths).byte(OpPinSelectUser).byte(OpPinInfo)
        .byte(OpPinLogin).text(pin).byte(OpPinInfo)
        .byte(OpPinChange).text(pin).byte(OpPinInfo)
        .byte(OpPinLogout).byte(OpPinSelectUser)
        .byte(OpPinLogin).text("wrong-pin").byte(OpPinInfo)
        .bytes();
}

Bytes labelSeedOps()
{
    using namespace fuzz;
    return Output().byte(OpLabelEncoding).byte(OpLabelRead).bytes();
}

// The seeds of a family on a card `make` builds: its information items,
// its file system with a file written beforehand, its PIN, its label.
void familySeeds(const std::string& harness, const std::string& tag, unsigned short applet, std::uint8_t atr,
                 const CardMaker& make, const std::string& pin, const Bytes& infoOps, bool label)
{
    // Builds a populated card. The lambda captures by reference, which holds only because
    // populated is used solely within this call. The reset after populate means the recorded run
    // does not continue populate's session.
    const CardMaker populated = [&] {
        std::shared_ptr<sim::Card> card = make();
        populate(applet, card, pin);
        card->reset();
        return card;
    };
    // Families given no infoOps (Gost and Idprotect here) get their info seeds elsewhere in
    // tokenFamilies.
    if (!infoOps.empty())
        writeSeed(harness, "info" + tag, tokenSeed(applet, make, script(atr, {}, infoOps)));
    // The fs seed selects the user PIN and logs in before fsSeedOps, because populate's files are
    // written after a login.
    writeSeed(harness, "fs" + tag, tokenSeed(applet, populated, script(atr, {fuzz::OpPinSelectUser}, pinLogin(pin) + fsSeedOps())));
    // The pin seed uses an unpopulated card, so populate's login has no effect on it.
    writeSeed(harness, "pin" + tag, tokenSeed(applet, make, script(atr, {}, pinSeedOps(pin))));
    if (label)
        writeSeed(harness, "label" + tag, tokenSeed(applet, populated, script(atr, {}, labelSeedOps())));
}

// Key containers on a card `make` builds, one of them with key `a`: listed,
// selected, read and one block deciphered with `a`.
void containerSeed(const std::string& harness, const std::string& name, unsigned short applet, std::uint8_t atr,
                   const CardMaker& make, const sim::RsaTestKey& a)
{
    // The containers' paths, as the facet lists them.
    std::vector<libapdu::path> paths;
    {
        // A setup session, not recorded, that lists the containers under 0x1001 so the recorded
        // script can select their real paths. If listing fails, paths stays empty and the script
        // only lists and deciphers.
        std::unique_ptr<libapdu::IToken> token = plainToken(make());
        try {
            token->selectApplet(applet);
            paths = token->crypto()->list(0x1001);
        } catch (const CAException&) {
        }
    }
    using namespace fuzz;
    Output o;
    o.byte(OpCryList).word(0x1001);
    // The block is as long as the modulus, filled with 0x11, with a zero first byte that keeps its
    // value below the modulus. For a 1024-bit key that is 128 bytes: 00 11 11 … 11.
    Bytes block(a.modulus.size(), 0x11);
    block[0] = 0;
    for (const libapdu::path& p : paths)
        o.byte(OpCrySelect).raw(pathArg(p)).byte(OpCryInfo);
    // The login selects the salt file: the key's folder is selected after it.
    o.byte(OpPinSelectUser).raw(pinLogin("12345678"));
    for (const libapdu::path& p : paths)
        if (!p.empty() && (p.back() & 0xF000) == 0x3000) {
            o.byte(OpCrySelect).raw(pathArg(p));
            break;
        }
    o.byte(OpCryDecrypt).chunk(block);
    writeSeed(harness, name, tokenSeed(applet, make, script(atr, {}, o.bytes())));
}

// The containers of a Java or Joker token, in either mode (FIPS mode
// deciphers under secure messaging).
void javaContainerSeed(const std::string& harness, unsigned short applet, sim::ZulApplet::Generation generation,
                       bool fips)
{
    // Key a owns the certificate at 0x1001 and the key at 0x3001, while key b has only a
    // certificate at 0x1002. The lambda holds these by reference to the shared keys.
    const sim::RsaTestKey& a = sim::sharedRsaKey(1024, 0);
    const sim::RsaTestKey& b = sim::sharedRsaKey(1024, 1);
    const CardMaker make = [&] {
        sim::ZulTokenOptions o;
        o.generation = generation;
        o.fips = fips;
        std::shared_ptr<sim::Card> card = sim::makeZulToken(o);
        sim::ZulApplet& z = card->applet<sim::ZulApplet>();
        simtoken::addCertificate(z, 0x1001, a.certificate, simtoken::certRecord(sim::hex("01")));
        simtoken::addKey(z, 0x3001, a, simtoken::keyRecord(sim::hex("01")));
        simtoken::addCertificate(z, 0x1002, b.certificate, simtoken::certRecord(sim::hex("02")));
        return card;
    };
    containerSeed(harness, fips ? "containers-fips" : "containers", applet, kJava10, make, a);
    // The certificate of a is recorded only from the non-FIPS call, because the FIPS call installs
    // the same one.
    if (!fips)
        certificates.push_back(a.certificate);
}

// The containers of a Zul4 token in FIPS mode, deciphered under secure
// messaging.
void zul4FipsContainerSeed()
{
    // The same layout of keys and certificates as javaContainerSeed, built with the FIPS record
    // forms on a zul46b model.
    const sim::RsaTestKey& a = sim::sharedRsaKey(1024, 0);
    const sim::RsaTestKey& b = sim::sharedRsaKey(1024, 1);
    const CardMaker make = [&] {
        sim::VikartZulTokenOptions o;
        o.model = sim::VikartModel::zul46b;
        o.fips = true;
        std::shared_ptr<sim::Card> card = sim::makeVikartZulToken(o);
        sim::VikartZulApplet& z = card->applet<sim::VikartZulApplet>();
        simtoken::addFipsCertificate(z, 0x1001, a.certificate, simtoken::fipsCertRecord(sim::hex("01")));
        simtoken::addFipsKey(z, 0x3001, a, simtoken::fipsKeyRecord(sim::hex("01")));
        simtoken::addFipsCertificate(z, 0x1002, b.certificate, simtoken::fipsCertRecord(sim::hex("02")));
        return card;
    };
    // Model byte 4 is the one that the zul46b row of the vikart table below also uses.
    containerSeed("fuzz_token_zul4", "containers-fips", libapdu::AppletZul, 4, make, a);
}

void tokenFamilies()
{
    using namespace fuzz;
    // Information operations, some followed by their argument bytes; all families except Gost and
    // Idprotect pass this same list to their seeds.
    const std::uint8_t info[] = {OpVersion, 0, OpId, 0, OpColor, OpMemoryFree, OpMemoryTotal, OpIsFips,
                                 OpRandom, 0, 16};
    const Bytes infoOps(std::begin(info), std::end(info));
    // The label file and its folder, and the list of both kinds.
    const std::uint8_t fs[] = {OpFsSelect, 0, OpFsInfo, OpFsList, 1, OpFsList, 2,
                               OpFsSelect, 1, 0x00, 0x02, OpFsInfo, OpFileRead,
                               OpFsRead, 0, 4, 0, 2, OpFsSelect, 2, 0x3F, 0x00, 0x66, 0x66, OpFsList, 2};
    // Unlike fsSeedOps, this script needs no populated card, which is why the Java and Joker seeds
    // run it on an unpopulated token.
    const Bytes fsOps(std::begin(fs), std::end(fs));

    struct JavaFamily {
        const char* harness;
        unsigned short applet;
        sim::ZulApplet::Generation generation;
    };
    const JavaFamily families[] = {
        {"fuzz_token_java", libapdu::AppletJava, sim::ZulApplet::Generation::java},
        {"fuzz_token_joker", libapdu::AppletJoker, sim::ZulApplet::Generation::zul},
    };
    for (const JavaFamily& f : families) {
        for (bool fips : {false, true}) {
            // Captures f by reference. This holds because each make is used inside the loop body,
            // while f still refers to an element of families.
            const CardMaker make = [&f, fips] {
                sim::ZulTokenOptions o;
                o.generation = f.generation;
                o.fips = fips;
                return sim::makeZulToken(o);
            };
            const std::string tag = fips ? "-fips" : "";
            writeSeed(f.harness, "info" + tag, tokenSeed(f.applet, make, script(kJava10, {}, infoOps)));
            writeSeed(f.harness, "fs" + tag, tokenSeed(f.applet, make, script(kJava10, {}, fsOps)));
            // In FIPS mode the change goes under secure messaging.
            const Bytes pinOps = Output()
                                     .raw(pinLogin("12345678")).byte(OpPinInfo)
                                     .byte(OpPinChange).text("12345678").byte(OpPinInfo)
                                     .byte(OpPinLogout).byte(OpPinSelectUser)
                                     .raw(pinLogin("wrong-pin"))
                                     .bytes();
            // Path listing, the user-PIN select and the first info go in the ops part of the
            // script, and the login and change sequence follows as the tail.
            writeSeed(f.harness, "pin" + tag,
                      tokenSeed(f.applet, make, script(kJava10, {OpPinPaths, OpPinSelectUser, OpPinInfo}, pinOps)));
        }
    }

    // Label seeds are made in non-FIPS mode only, while the container seeds cover both modes.
    for (const JavaFamily& f : families) {
        const CardMaker make = [&f] {
            sim::ZulTokenOptions o;
            o.generation = f.generation;
            return sim::makeZulToken(o);
        };
        writeSeed(f.harness, "label", tokenSeed(f.applet, make, script(kJava10, {}, labelSeedOps())));
        for (bool fips : {false, true})
            javaContainerSeed(f.harness, f.applet, f.generation, fips);
    }

    // Zul, Zul4 and T5: model indexes 1-2, 3-4 and 0 of atrOf.
    struct Vikart {
        const char* harness;
        const char* tag;
        sim::VikartModel model;
        std::uint8_t atr;
        bool fips;
    };
    const Vikart vikart[] = {
        {"fuzz_token_zul", "-zul16", sim::VikartModel::zul16, 1, false},
        {"fuzz_token_zul", "-zul32", sim::VikartModel::zul32, 2, false},
        {"fuzz_token_zul4", "", sim::VikartModel::zul46, 3, false},
        {"fuzz_token_zul4", "-fips", sim::VikartModel::zul46b, 4, true},
    };
    // Every Vikart model goes through familySeeds with no label seed, using the ATR model byte
    // from its row.
    for (const Vikart& v : vikart) {
        const CardMaker make = [&v] {
            sim::VikartZulTokenOptions o;
            o.model = v.model;
            o.fips = v.fips;
            return sim::makeVikartZulToken(o);
        };
        familySeeds(v.harness, v.tag, libapdu::AppletZul, v.atr, make, "12345678", infoOps, false);
    }
    zul4FipsContainerSeed();
    familySeeds("fuzz_token_t5", "", libapdu::AppletT5, 0, [] { return sim::makeT5Token(); }, "12345678", infoOps,
                false);

    // From here on, the recorded answers also feed berAnswers, until keepBer is cleared at the end
    // of this function.
    keepBer = true;
    const CardMaker pica = [] { return sim::makePicaToken(); };
    writeSeed("fuzz_token_datastore", "info", tokenSeed(libapdu::AppletDataStore, pica, script(kMorvelaMx, {}, infoOps)));
    // Selects PIN path 0x0001 and logs in with the right PIN, then selects 0x0002 and records a
    // login with "0000".
    writeSeed("fuzz_token_datastore", "pin",
              tokenSeed(libapdu::AppletDataStore, pica,
                        script(kMorvelaMx, {OpPinPaths, OpPinSelect, 1, 0x00, 0x01, OpPinInfo},
                               cat3(pinLogin("12345678"), {OpPinInfo, OpPinLogout, OpPinSelect, 1, 0x00, 0x02},
                                    pinLogin("0000")))));

    // The populated card is built inline here, the same way familySeeds builds it.
    writeSeed("fuzz_token_datastore", "fs",
              tokenSeed(libapdu::AppletDataStore,
                        [&] {
                            std::shared_ptr<sim::Card> card = pica();
                            populate(libapdu::AppletDataStore, card, "12345678");
                            card->reset();
                            return card;
                        },
                        script(kMorvelaMx, {fuzz::OpPinSelectUser}, pinLogin("12345678") + fsSeedOps())));

    // A card holding only the card manager and the Gost applet, used for the info seed. The other
    // Gost seeds use makeGostToken.
    const CardMaker gost = [] {
        auto card = std::make_shared<sim::Card>();
        card->install(std::make_unique<sim::CardManager>(), true);
        card->install(std::make_unique<sim::GostApplet>());
        return card;
    };
    writeSeed("fuzz_token_gost", "info", tokenSeed(libapdu::AppletGost, gost, script(kMorvelaMx, {}, infoOps)));
    const CardMaker gostUser = [] { return sim::makeGostToken(); };
    familySeeds("fuzz_token_gost", "", libapdu::AppletGost, kMorvelaMx, gostUser, "12345678", {}, true);

    for (bool shortItems : {false, true}) {
        const CardMaker idp = [shortItems] {
            auto card = std::make_shared<sim::Card>();
            card->install(std::make_unique<sim::CardManager>(), true);
            // install returns the applet, which lets shortMemoryItems be set before the card is
            // handed out.
            card->install(std::make_unique<sim::IdprotectApplet>()).shortMemoryItems = shortItems;
            return card;
        };
        writeSeed("fuzz_token_idprotect", shortItems ? "info-short" : "info",
                  tokenSeed(libapdu::AppletIdprotect, idp, script(7, {}, infoOps)));
        // Only the normal variant gets the full family seeds; the short-items card adds a second
        // info seed and nothing else.
        if (!shortItems)
            familySeeds("fuzz_token_idprotect", "", libapdu::AppletIdprotect, 7, idp, "12345678", {}, false);
    }
    keepBer = false;
}

// ------------------------------------------------------------------ plug-in

class RecordingChannel : public standin::Channel {
public:
    // Wraps a SimChannel over the card and records every answer it gives.
    explicit RecordingChannel(std::shared_ptr<sim::Card> card) : m_sim(std::move(card)) {}
    std::uint32_t transmit(const standin::Bytes& command, standin::Bytes& answer) override
    {
        const std::uint32_t rc = m_sim.transmit(command, answer);
        // A failed transmit is recorded as an empty chunk, which keeps one answer chunk per
        // transmit in the replay.
        answers.chunk(rc == 0 ? answer : Bytes());
        return rc;
    }
    Output answers;

private:
    standin::SimChannel m_sim;
};

using HostRunner = void (*)(fuzz::Input&, TSCardTransmitFun, TSupSysEContext_*);

// Runs a host script against the card through standin::hostTransmit, which reaches channel through
// host.channel. The seed uses the same layout as tokenSeed: the script as one chunk, then the
// recorded answers.
Bytes hostSeed(HostRunner run, std::shared_ptr<sim::Card> card, const Bytes& script)
{
    RecordingChannel channel(std::move(card));
    TSupSysEContext_ host;
    host.channel = &channel;
    fuzz::Input s(script);
    run(s, standin::hostTransmit, &host);
    return Output().chunk(script).raw(channel.answers.bytes()).bytes();
}

// A call record: the call byte, 0xFF, then the given field bytes unchanged.
Bytes call(fuzz::Call c, std::initializer_list<std::uint8_t> fields = {})
{
    Output o;
    o.byte(c).byte(0xFF);
    for (std::uint8_t b : fields)
        o.byte(b);
    return o.bytes();
}

// The same record carrying a given byte and then the text.
Bytes textCall(fuzz::Call c, std::uint8_t given, const std::string& text)
{
    return Output().byte(c).byte(0xFF).byte(given).text(text).bytes();
}

void plugin()
{
    using namespace fuzz;
    // Host-script model bytes. They are a separate numbering from the token scripts' ATR bytes, so
    // the MX model here is 9, not kMorvelaMx.
    const std::uint8_t kJava10Model = 5, kMxModel = 9;
    // One pass through the plug-in: connect, read the unique id twice, log in, open folder "0a1f"
    // and a file in it, then write, size, read and resize it. It ends with the media checks.
    const Bytes road = cat3(
        cat3(call(CallConnect), call(CallUniqueGet, {0, 0, 0}), call(CallUniqueGet, {0, 64, 1})),
        cat3(textCall(CallLogin, 1, "12345678"),
             Output().byte(CallFolderOpen).byte(0xFF).byte(1).text("0a1f").byte(8).byte(0x08).bytes(),
             call(CallOpen, {3, 8, 0x08})),
        cat3(Output().byte(CallWrite).byte(0xFF).dword(0).text("key carrier data").bytes(),
             cat3(call(CallLength), call(CallRead, {0, 0, 0, 0, 0, 0, 0, 16}), call(CallChsize, {0, 0, 0, 8})),
             cat3(call(CallSameMedia), call(CallDuplicate), call(CallRestore))));
    // Closes and unlinks the file, closes the folder, changes the password, logs out, and queries
    // the version, password length, ids and instance.
    const Bytes tail = cat3(cat3(call(CallClose), call(CallUnlink, {3}), call(CallFolderClose)),
                            cat3(textCall(CallPasswdChange, 1, "87654321"), call(CallLogout), call(CallVersion)),
                            cat3(call(CallPasswdLength, {1}), call(CallIds), call(CallInstance)));
    const Bytes registry{0, 0, 0, 0};
    // A host script is the model byte, then four zero bytes, then road and tail.
    auto hostScript = [&](std::uint8_t model) { return cat3(Bytes{model}, registry, cat3(road, tail, {})); };

    sim::ZulTokenOptions java;
    java.generation = sim::ZulApplet::Generation::java;
    writeSeed("fuzz_plugin_handlers", "java-road", hostSeed(runHostScript, sim::makeZulToken(java), hostScript(kJava10Model)));
    writeSeed("fuzz_plugin_handlers", "joker-road", hostSeed(runHostScript, sim::makeZulToken(), hostScript(kJava10Model)));
    writeSeed("fuzz_plugin_handlers", "datastore-road", hostSeed(runHostScript, sim::makePicaToken(), hostScript(kMxModel)));

    // Bind-probe scripts hold just the model byte; the recorded answers are what the probe got
    // from each card.
    writeSeed("fuzz_bind_probe", "java", hostSeed(runBindScript, sim::makeZulToken(java), {kJava10Model}));
    writeSeed("fuzz_bind_probe", "joker", hostSeed(runBindScript, sim::makeZulToken(), {kJava10Model}));
    writeSeed("fuzz_bind_probe", "datastore", hostSeed(runBindScript, sim::makePicaToken(), {kMxModel}));
    writeSeed("fuzz_bind_probe", "foreign", hostSeed(runBindScript, sim::makeForeignCard(), {kJava10Model}));
    // The models whose probe reaches the T5, Zul, Zul4, Idprotect and Gost
    // families.
    sim::VikartZulTokenOptions zul4;
    zul4.model = sim::VikartModel::zul46;
    auto idprotect = std::make_shared<sim::Card>();
    idprotect->install(std::make_unique<sim::CardManager>(), true);
    idprotect->install(std::make_unique<sim::IdprotectApplet>());
    writeSeed("fuzz_bind_probe", "t5", hostSeed(runBindScript, sim::makeT5Token(), {0}));
    // Uses the default Vikart options, paired with model byte 2.
    writeSeed("fuzz_bind_probe", "zul32", hostSeed(runBindScript, sim::makeVikartZulToken(), {2}));
    writeSeed("fuzz_bind_probe", "zul4", hostSeed(runBindScript, sim::makeVikartZulToken(zul4), {3}));
    writeSeed("fuzz_bind_probe", "idprotect", hostSeed(runBindScript, idprotect, {7}));
    writeSeed("fuzz_bind_probe", "gost", hostSeed(runBindScript, sim::makeGostToken(), {8}));
}

// ------------------------------------------------------------------ parsers

void parsers()
{
    // Answers as lists, with the tags the library looks for.
    const std::uint8_t tags[][2] = {{0x11, 0x00}, {0x07, 0x01}, {0x07, 0x05}, {0x14, 0x00},
                                    {0x0A, 0x00}, {0x0B, 0x00}, {0x23, 0x06}, {0x03, 0x01}};
    unsigned n = 0;
    for (const Bytes& a : seenAnswers) {
        // The eight tag pairs are used in turn, n modulo 8. For example, answer 5 gets the tags 0B
        // 00, and answer 8 starts over with 11 00.
        const std::uint8_t* t = tags[n % (sizeof tags / sizeof tags[0])];
        Bytes seed{t[0], t[1]};
        seed.insert(seed.end(), a.begin(), a.end());
        writeSeed("fuzz_simple_tlv", "answer-" + std::to_string(n), seed);
        // The tool TLV harness takes a single leading tag byte instead of two.
        Bytes tool{t[0]};
        tool.insert(tool.end(), a.begin(), a.end());
        writeSeed("fuzz_tool_tlv", "answer-" + std::to_string(n), tool);
        // At most 24 answers are used. The break sits after both seeds are written, so the 24th
        // answer is written as well.
        if (++n == 24)
            break;
    }
    n = 0;
    for (const Bytes& c : seenCommands) {
        // Each command seed is 01 02 followed by the recorded command.
        Bytes seed{0x01, 0x02};
        seed.insert(seed.end(), c.begin(), c.end());
        writeSeed("fuzz_capdu", "command-" + std::to_string(n), seed);
        if (++n == 24)
            break;
    }
    // BER-TLV answers with the tags their readers look for: FCP, the key
    // exchange, object records.
    const std::uint8_t berTags[] = {0x62, 0x83, 0x80, 0x81, 0x82, 0x87, 0x84, 0x85, 0x86, 0xD2};
    n = 0;
    for (const Bytes& a : berAnswers) {
        Output o;
        // Each BER seed starts with the full tag list as one chunk, followed by the raw answer.
        o.chunk(Bytes(std::begin(berTags), std::end(berTags)));
        writeSeed("fuzz_bertlv", "answer-" + std::to_string(n), o.raw(a).bytes());
        if (++n == 16)
            break;
    }
    n = 0;
    // Every certificate that javaContainerSeed recorded is written, with no cap.
    for (const Bytes& c : certificates)
        writeSeed("fuzz_cert_walk", "certificate-" + std::to_string(n++), c);
    // Each seed is a leading selector byte followed by text. "\x01" is split from the digits
    // because a \x escape would otherwise swallow the hex digits after it. The explicit length and
    // the std::string(1, '\0') keep zero bytes that a plain literal would end at.
    const std::pair<const char*, std::string> texts[] = {
        {"pin-ascii", "\x01" "12345678"},
        {"pin-utf8", std::string("\x02") + "\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"},
        {"wide", std::string("\x12") + std::string("\x04\x1F\x00\x41\xD8\x3D\xDE\x00", 8)},
        {"card-utf8", std::string("\x22") + "Zul token \xE2\x84\x96" + std::string(1, '\0') + "rest"},
        {"card-locale", std::string("\x31") + "Pica token"},
    };
    for (const auto& t : texts)
        writeSeed("fuzz_text_convert", t.first, Bytes(t.second.begin(), t.second.end()));
}

// ----------------------------------------------------------- desktop program

#ifdef MORVELA_SEED_TOOL
void desktop()
{
    // A Zul token, a Pica token and the foreign card, each run through readTokenInfo in turn.
    const std::pair<const char*, std::shared_ptr<sim::Card>> cards[] = {
        {"zul", sim::makeZulToken()},
        {"pica", sim::makePicaToken()},
        {"foreign", sim::makeForeignCard()},
    };
    for (const auto& c : cards) {
        Output answers;
        std::shared_ptr<sim::Card> card = c.second;
        // The hook captures card and answers by reference, and every command is answered as a
        // success.
        fakepcsc::transmit = [&](const Bytes& command, std::size_t, Bytes& answer) -> LONG {
            answer = card->transmit(command);
            answers.chunk(answer);
            return SCARD_S_SUCCESS;
        };
        try {
            fakepcsc::readTokenInfo();
        } catch (const Exception&) {
        }
        // Cleared before card and answers go out of scope, so the global hook never keeps
        // references to them.
        fakepcsc::transmit = nullptr;
        // The seed is a chunk of five zero bytes followed by the answers the card gave.
        writeSeed("fuzz_tool_token", c.first, Output().chunk(Bytes{0, 0, 0, 0, 0}).raw(answers.bytes()).bytes());
    }
}
#endif

}  // namespace

int main(int argc, char** argv)
{
    // Exactly one argument, the output folder, is accepted; any other count exits with status 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seedgen OUTDIR\n");
        return 2;
    }
    // Must be set before any seed is written, because writeSeed builds every path from it.
    outdir = argv[1];
    tokenFamilies();
    plugin();
#ifdef MORVELA_SEED_TOOL
    desktop();
#endif
    // Runs last, because it reads the answers, commands and certificates collected while
    // tokenFamilies ran.
    parsers();
    std::printf("seeds written to %s\n", outdir.c_str());
    return 0;
}
