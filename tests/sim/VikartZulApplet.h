#pragma once
// The Vikart Zul applet of the Zul16, Zul32 and Zul4 (K4.61, K4.61b) tokens,
// not to be confused with the Joker family's ZulApplet: an ISO file tree
// under the master file, FCI answers, PIN objects proved by EXTERNAL
// AUTHENTICATE of a challenge, and on the Zul4 models set-key under secure
// messaging in FIPS mode. The card has no AID: it is the default applet.
//
// Card behaviour where the host side leaves it open:
// - select answers are 6F templates on every model: 82 03 (38 folder, 01
//   file) 00 00, 83 02 id, the size under 81 (Zul) or 80 (Zul4) for a file,
//   86 the access bytes as created; create takes the 6F template on Zul, the
//   62 template on Zul4, and anything else answers 6A80, as does an id that
//   exists already;
// - a file's access bytes: byte 0 guards reading, byte 1 updating; a
//   folder's byte 0 guards creating files and deleting in it (creating
//   folders is free); 00 is free, any other value names the PIN object that
//   must be verified (else 6982);
// - PIN and key objects belong to the application, whatever folder is
//   current; each PIN object counts its own tries: a wrong cryptogram answers
//   6300 and takes one, none left answers 6983 to every attempt, a right one
//   restores them;
// - GET DATA 0184 lists the verified objects; selecting the master file ends
//   the verified state and the secure-messaging session;
// - a challenge (GET CHALLENGE of 8 bytes) survives SELECT, READ BINARY and
//   UPDATE BINARY until EXTERNAL AUTHENTICATE uses it, right or wrong;
// - the counter and salt file and the stamp file are free to read and to
//   write, since the host writes the counter after a failed login;
// - a listing page holds at most `listPage` children, each 6F 04 86 02 id;
//   P2 skips that many children; a page past the end has no data;
// - change of a PIN object's key (00 24 01 on Zul, 90 24 00 on Zul4 outside
//   FIPS mode) needs that object verified; the new key keeps it verified;
// - FIPS mode (Zul4): plain set-key answers 6982; the wrapped form (CLA 9C)
//   runs under the session of the object authenticated last: its key MACs
//   (retail MAC, zeros only to a block boundary), the key of the object after
//   it decrypts the 87 object; a wrong MAC or padding answers 6988, no
//   session 6982; a success answers 9000 in plain;
// - RSA private keys outside FIPS mode are numbered by key reference
//   (`rsaKeys`, reference = 2 x key index + 3); MSE RESTORE FE (00 22 03 FE)
//   empties the environment and MSE SET B8 with 83 01 R (00 22 01 B8) chooses
//   key R, both only while 6666/1001 is current (else 6985); an unknown R
//   answers 6A88. In FIPS mode a key folder carries its key
//   (`VikartZulNode::rsaKey`) and MSE RESTORE 33 (00 22 03 33) chooses the
//   key of the current folder (6A88 without one). Selecting the master file
//   ends the choice;
// - DECIPHER (00 2A 80 86), short or extended: the data are 00 (anything else
//   answers 6A80) and the block; raw RSA with the chosen key (none: 6985),
//   whose access byte names the PIN object that must be verified (6982); a
//   block not as long as the modulus or not below it answers 6A80. In FIPS
//   mode the plain command answers 6982 and the wrapped one (CLA 0C) is
//   unwrapped as set-key is; its answer is 87 (the result encrypted with
//   padding method 2 under the session's encryption key), 99 02 SW, 8E (the
//   retail MAC of the header with CLA 0C, four zeros and the 87 object), then
//   9000; a failure of the decipher itself answers its status in plain.

#include "sim/Applet.h"

#include <map>
#include <memory>
#include <optional>
#include <set>

namespace sim {

struct VikartZulRsaKey {
    Bytes privateKey;          // DER (PKCS#1)
    std::uint8_t access = 0;   // PIN object that must be verified, 00 free
};

struct VikartZulNode {
    bool folder = true;
    std::uint16_t fid = 0;
    Bytes access;
    Bytes content;   // a file's bytes; its size is content.size()
    VikartZulNode* parent = nullptr;
    std::vector<std::unique_ptr<VikartZulNode>> children;
    std::optional<VikartZulRsaKey> rsaKey;   // a FIPS key folder's key

    VikartZulNode* child(std::uint16_t id) const;
};

struct VikartZulObject {
    Bytes key;                 // 24 bytes
    std::uint8_t triesMax = 10;
    std::uint8_t triesLeft = 10;
};

class VikartZulApplet : public Applet {
public:
    enum class Model { zul, zul4 };

    explicit VikartZulApplet(Model model);

    Model model() const { return model_; }

    // Content and state, from the master file (3F00 left out).
    VikartZulNode& root() { return *root_; }
    VikartZulNode* find(const std::vector<std::uint16_t>& path) const;
    VikartZulNode& makeFolder(const std::vector<std::uint16_t>& path, Bytes access);
    VikartZulNode& makeFile(const std::vector<std::uint16_t>& path, Bytes content, Bytes access);
    std::map<std::uint8_t, VikartZulObject> objects;
    std::map<std::uint8_t, VikartZulRsaKey> rsaKeys;   // by key reference
    bool isVerified(std::uint8_t object) const { return verified_.count(object) != 0; }

    bool fipsMode = false;
    std::size_t listPage = 10;
    std::uint32_t totalMemory = 64 * 1024;
    Bytes serialData = hex("00 11 22 33 44 55 66 77 88 99 0A 1B 2C 3D 4E 5F"); // GET DATA 0181
    Bytes version = hex("04 61");                                          // 0182
    Bytes startData = hex("00 00");                                        // 0183
    unsigned startCommands = 0; // 80 10 00 00 received

    void resetSession() override;

    // Not found, as the card says it (6A82 to the host after the family's
    // status mapper).
    static constexpr std::uint16_t notFound = 0x6F86;

    // The keys a host derives from a PIN: the MD5 key of the plain login and
    // the salted PKCS#12 keys (computed with OpenSSL).
    static Bytes md5Key(const Bytes& pin);
    // Retail MAC (ISO/IEC 9797-1 algorithm 3) under a 24-byte key, zeros only
    // up to a block boundary.
    static Bytes retailMac(const Bytes& key, const Bytes& data);

protected:
    std::uint16_t onWire(std::uint16_t status) const override;

private:
    Response select(const Command& c);
    Response getData(const Command& c);
    Response start(const Command& c);
    Response readBinary(const Command& c);
    Response updateBinary(const Command& c);
    Response getChallenge(const Command& c);
    Response externalAuthenticate(const Command& c);
    Response changeKey(const Command& c);
    Response secureSetKey(const Command& c);
    Response manageEnvironment(const Command& c);
    Response decipher(const Command& c);
    Response secureDecipher(const Command& c);
    Response runDecipher(const Bytes& data);
    // The plain data of a wrapped command, or the status to answer.
    std::optional<Bytes> unwrap(const Command& c, std::uint16_t& status) const;
    Response create(const Command& c);
    Response remove(const Command& c);
    Response list(const Command& c);

    Bytes fci(const VikartZulNode& n) const;
    bool granted(std::uint8_t access) const;
    std::uint32_t usedMemory() const;

    Model model_;
    std::unique_ptr<VikartZulNode> root_;
    VikartZulNode* current_ = nullptr;
    std::optional<Bytes> challenge_;
    std::set<std::uint8_t> verified_;
    std::optional<std::uint8_t> session_;
    std::optional<VikartZulRsaKey> chosen_;
};

} // namespace sim
