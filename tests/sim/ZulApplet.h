#pragma once
// The Zul applet family: a hierarchical file system under the master file
// 3F00, folder-level objects (PIN objects holding a DES key, data objects),
// parameters as one-byte TLV lists, PIN proof by a MAC over a card challenge.
//
// One model serves two instruction sets: the Zul generation (CLA 80, the
// instructions of the token program and the Joker family) and the earlier
// Java generation (instruction = logical command code, ISO CLA 00 for the
// ISO commands).
//
// Card behaviour where the host side leaves it open:
// - selecting the applet, a reset or a power-off drops the verified PINs, the
//   administrator authentication and the challenge, and makes the master file
//   current;
// - a created folder becomes the current folder, a created file the current
//   file (its folder stays current);
// - command 02, accepted under the administrator key, erases everything below
//   the master file, so that an initialized token can be initialized again;
// - command 05, accepted under the administrator key, clears the state that
//   GET DATA item 16 reports (01: command 05 is due before command 02);
// - a wrong PIN MAC answers 6300 and takes one try, also the last one; once
//   no try is left every attempt answers 6983; a right MAC restores the tries;
// - a challenge stays valid across other commands (SELECT, READ BINARY)
//   until the proof that uses it; in normal mode the login key (key 3) lives
//   in PIN object 11, as the set-key command writes it;
// - a file's access bytes name the PIN object that must be verified: read =
//   byte 0, update = byte 2 when present, else byte 1, else byte 0; 00 is
//   free, a reference without a PIN object (FF) is never granted. This fits
//   both the layout the token program writes and the library's create
//   command; setting a key needs that PIN object verified or the
//   administrator authenticated (command 02 or 05);
// - an empty listing answers 0A 00 0B 01 00.
//
// FIPS mode (fipsMode, the library's flag file 000A holding 00 01): a PIN's
// keys are five consecutive objects, the user set 11-15 and a second set
// 1A-1E, object base+i holding key i; the login key is key 0. A plain set-key
// is refused (6982); set-key goes under secure messaging:
// - the wrapped command has CLA | 04, Lc of one byte or 00 and two bytes, the
//   body 32 E, 22 IV, 34 01 3E, 33 R', 0D MAC and a two-byte Le (a one-byte
//   Le after a one-byte Lc, the short form on the wire, is taken too);
// - the MAC is the triple-DES CBC-MAC (padding 80 00..) under key 2 of the set
//   whose PIN object was verified last, over the command up to the MAC with
//   the challenge + 1 in the MAC's place; the challenge is used up either way;
//   E is decrypted under key 1 with IV; a wrong MAC, padding or body answers
//   6988, no verified set 6982, no challenge 6985;
// - the inner command runs as CLA INS P1 P2 Lc data (Lc 00 and two bytes
//   above 255 data bytes); a refusal answers its
//   status word in plain; a success answers data', 0D 08 and the MAC under key
//   4 of data' || R' || SW || 0D 08, where data' is 99 02 SW without answer
//   data, else 22 08 IV2 32 n E2 with the data encrypted under key 3.
//
// Key containers (the Java/Joker layout below 6666/5000/0220):
// - a private key is an object of kind 05 (kindValue 05 F 00, F = 04 for a
//   2048-bit key, 03 for 1024) in its key folder; the key-information command
//   (code 07) answers tag 1A with that value for any object, the other tags
//   for PIN objects only;
// - decipher (code 0C, P1 03, P2 = the key object) takes the data 10 FF n n
//   block (or 10 n block) with a one-byte Lc or 00 and a two-byte Lc, and an
//   optional one- or two-byte Le; the block must be as long as the modulus
//   and below it (else 6A80); the key's access byte 0 names the PIN object
//   that must be verified (6982); it answers 10 FF n n with the raw RSA
//   result; in FIPS mode a plain decipher answers 6982 and the command goes
//   under secure messaging like set-key, with data of any length;
// - resize (code 1A, data 03 02 size) sets the size of the current file,
//   cutting or appending zeros, under the file's update access.

#include "sim/Applet.h"
#include "sim/Tlv.h"

#include <memory>
#include <optional>
#include <set>

namespace sim {

struct ZulObject {
    enum class Kind { pin, data, rsaKey };
    Kind kind = Kind::data;
    std::uint8_t id = 0;
    Bytes kindValue;           // the 1A value as created (02 00 00, 03 k 00)
    std::uint8_t attribute = 0; // tries in the low nibble, flag 10
    Bytes access;
    Bytes value;               // the key of a PIN object, the data of a data object, an RSA key's DER
    std::uint8_t triesLeft = 0;
    std::optional<std::uint16_t> value1C, value1D;
    std::uint64_t uid = 0;     // identity within the applet's life

    std::uint8_t triesMax() const { return attribute & 0x0F; }
    bool blocked() const { return kind == Kind::pin && triesLeft == 0; }
};

struct ZulNode {
    enum class Type { folder, file };
    // Which access byte guards reading and updating a file.
    std::size_t readByte() const { return 0; }
    std::size_t updateByte() const { return access.size() > 2 ? 2 : access.size() > 1 ? 1 : 0; }
    Type type = Type::folder;
    std::uint16_t fid = 0;
    Bytes access;
    Bytes content;        // a file's bytes; its size is content.size()
    Bytes finalization;   // parameter of the last command 0A on this folder
    ZulNode* parent = nullptr;
    std::vector<std::unique_ptr<ZulNode>> children;
    std::vector<ZulObject> objects;

    bool isFolder() const { return type == Type::folder; }
    ZulNode* child(std::uint16_t id) const;
    ZulObject* object(std::uint8_t id);
    std::vector<std::uint16_t> path() const; // from the master file, 3F00 left out
};

using Path = std::vector<std::uint16_t>;

class ZulApplet : public Applet {
public:
    enum class Generation { java = 1, zul = 2 };

    static Bytes zulAid();  // A0 00 00 04 48 00 04 01
    static Bytes javaAid(); // A0 00 00 03 12 02 02

    explicit ZulApplet(Generation gen = Generation::zul, Bytes aid = {});

    Generation generation() const { return gen_; }
    // CLA and INS of a logical command code in this applet's generation
    // (code 17 gives 80 12 for the Zul generation, 80 17 for the Java one).
    std::pair<std::uint8_t, std::uint8_t> claIns(std::uint8_t code) const;

    // GET DATA items.
    struct Info {
        std::uint32_t serial = 0x0000002A;       // item 07, inner 01
        std::uint32_t manufactured = 1262304000; // item 07, inner 04: seconds since 1970 (2010-01-01)
        std::uint8_t colour = 2;                 // item 07, inner 05
        std::uint16_t casing = 1;                // item 07, inner 06
        Bytes productName = fromString("Morvela Zul");
        Bytes version = hex("01 00");            // item 11
        std::uint32_t totalMemory = 32768;       // item 13; item 14 is what the files leave
        std::uint8_t adminState = 0;             // item 16
    } info;

    // The 24-byte administrator key of commands 02 and 05; empty refuses both.
    Bytes adminKey;
    // Bytes of the last volatile update.
    Bytes volatileStamp;
    // FIPS mode: key sets and secure messaging for set-key (see above).
    bool fipsMode = false;
    // Parameter R of the last accepted command 02.
    Bytes eraseParameter;
    // A card that repeats itself: every challenge is these bytes (as many as
    // asked for, cut or padded with zeros), so that two exchanges differ
    // only by what the host adds.
    std::optional<Bytes> repeatedChallenge;

    // State for tests and factories.
    ZulNode& root() { return *root_; }
    ZulNode* find(const Path& path) const; // from the master file
    ZulNode& makeFolder(const Path& path, Bytes access);
    ZulNode& makeFile(const Path& path, Bytes content, Bytes access);
    ZulObject& addObject(const Path& folder, ZulObject object);
    std::uint32_t usedMemory() const;
    std::uint32_t freeMemory() const;

    ZulNode* currentFolder() const { return folder_; }
    ZulNode* currentFile() const { return file_; }
    bool isVerified(const ZulObject& o) const { return verified_.count(o.uid) != 0; }
    bool adminAuthenticated() const { return admin_; }

    void resetSession() override;

    // A file that is not there, as the card says it (6A82 to the host after
    // the family's status mapper).
    static constexpr std::uint16_t notFound = 0x6734;

protected:
    void bind(std::uint8_t code, Response (ZulApplet::*handler)(const Command&), unsigned flags, Header header);
    std::uint16_t onWire(std::uint16_t status) const override;
    std::optional<std::vector<TlvItem>> params(const Command& c) const;
    ZulObject* findObject(std::uint8_t id) const; // current folder, then up to the master file
    bool granted(const ZulNode& file, std::size_t accessByte) const;
    std::uint16_t checkAdminMac(const Command& c, std::uint8_t code, const Bytes& mac);

    Response select(const Command& c);
    Response getData(const Command& c);
    Response readBinary(const Command& c);
    Response updateBinary(const Command& c);
    Response getChallenge(const Command& c);
    Response verifyMac(const Command& c);
    Response setKey(const Command& c);
    Response pinStatus(const Command& c);
    Response createFile(const Command& c);
    Response createObject(const Command& c);
    Response list(const Command& c);
    Response remove(const Command& c);
    Response volatileUpdate(const Command& c);
    Response erase(const Command& c);        // command 02
    Response unlock(const Command& c);       // command 05
    Response finalize(const Command& c);     // command 0A
    Response secureMessaging(const Command& c); // CLA | 04
    Response decipher(const Command& c);     // command 0C
    Response resize(const Command& c);       // command 1A

    Generation gen_;
    std::unique_ptr<ZulNode> root_;
    ZulNode* folder_ = nullptr;
    ZulNode* file_ = nullptr;
    std::optional<Bytes> challenge_;
    std::set<std::uint64_t> verified_;
    bool admin_ = false;
    std::optional<std::uint8_t> sessionPin_; // the PIN object verified last
    bool insideSm_ = false;                  // running a command unwrapped from secure messaging
    std::uint64_t nextUid_ = 1;
};

} // namespace sim
