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
//   session 6982; a success answers 9000 in plain.

#include "sim/Applet.h"

#include <map>
#include <memory>
#include <optional>
#include <set>

namespace sim {

struct VikartZulNode {
    bool folder = true;
    std::uint16_t fid = 0;
    Bytes access;
    Bytes content;   // a file's bytes; its size is content.size()
    VikartZulNode* parent = nullptr;
    std::vector<std::unique_ptr<VikartZulNode>> children;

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
    bool isVerified(std::uint8_t object) const { return verified_.count(object) != 0; }

    bool fipsMode = false;
    std::size_t listPage = 10;
    std::uint32_t totalMemory = 64 * 1024;
    Bytes serialData = hex("00 11 22 33 44 55 66 77 88 99 0A 1B 2C 3D 4E 5F"); // GET DATA 0181
    Bytes version = hex("04 61");                                          // 0182
    Bytes startData = hex("00 00");                                        // 0183
    unsigned startCommands = 0; // 80 10 00 00 received

    void resetSession() override;

    // The keys a host derives from a PIN: the MD5 key of the plain login and
    // the salted PKCS#12 keys (computed with OpenSSL).
    static Bytes md5Key(const Bytes& pin);
    // Retail MAC (ISO/IEC 9797-1 algorithm 3) under a 24-byte key, zeros only
    // up to a block boundary.
    static Bytes retailMac(const Bytes& key, const Bytes& data);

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
};

} // namespace sim
