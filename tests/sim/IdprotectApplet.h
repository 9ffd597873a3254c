#pragma once
// The Idprotect applet (A0 00 00 01 64 4C 41 53 45 52 00 01): an ISO 7816-4
// file system under the master file 3F00 with PIN objects, GET DATA items,
// GET CHALLENGE, a challenge-response login, a Diffie-Hellman key exchange
// that opens a secure-messaging session for the PIN change, command chaining
// (CLA | 10) and answers longer than the command's Le sent through 61xx and
// GET RESPONSE.
//
// Card behaviour where the host side leaves it open:
// - select by path (80 A4 08 P2) takes a full path that starts with 3F00;
//   select by folder name (80 A4 04 P2) finds the folder with that 16-byte
//   name anywhere on the card. A P2 of 0C still returns the FCP: 62 holding
//   87 (38 folder, 01 file), 80 (file size, files only), 83 (file id), 84
//   (folder name, when the folder has one) and 86 (the access bytes given at
//   its creation); a PIN object answers 62 holding 83 and 85 (five bytes,
//   byte 4 = tries left << 4 | tries maximum);
// - a selected folder becomes the current folder with no current file; a
//   selected file becomes the current file and its folder the current
//   folder; a selected PIN object becomes the PIN that login and the wrapped
//   change act on, and leaves the current folder and file as they were;
// - access bytes: 00 free, FF never, any other value the reference of the PIN
//   that must be verified in this session (6982 otherwise). A file reads
//   under its byte 1 and is updated and deleted under its byte 3; creating
//   in a folder and deleting the folder go under the folder's byte 1;
// - create (00 E0, P1 01 file, 38 folder) takes 62 with 83, 80, optionally
//   84 and 86; the new object becomes current. A file id in use in the
//   folder, or a folder name in use anywhere, answers 6A89; a folder that
//   already holds maxChildren objects answers 6A80 to a folder and 6A84 to
//   a file;
// - delete (00 E4 P1 00) deletes the current file (P1 00, 6986 without one)
//   or the current folder with all it holds (P1 01; the master file 6985);
//   its folder becomes current;
// - the listing (80 30 P1 00, P1 01 files, 38 folders) answers one D2 02 fid
//   per child of the current folder in creation order; PIN objects are not
//   listed;
// - read binary beyond the end answers what there is with 6282, an offset
//   past the end 6B00; an update running past the end answers 6A84;
// - an answer longer than the command's Le goes out in pieces: the first Le
//   bytes with 61xx (xx the bytes left, 00 for 256 or more), the rest by GET
//   RESPONSE; any other command drops what was left;
// - a chained block (CLA | 10) answers 9000 and is kept; the next block of
//   the same INS P1 P2 adds its data, and the first one without the bit runs
//   the command over all the data; any other command meanwhile answers 6883;
// - PIN objects 3F00/0020 (user, reference 20), 3F00/0010 (10) and 3F00/0001
//   (01). The login (80 20 00 00 10) decrypts its 16 bytes under the first 16
//   bytes of SHA-1 of the PIN (two-key triple DES, CBC, zero IV) and compares
//   the second half with the last challenge, which is used up either way (no
//   challenge or no PIN selected: 6985). A wrong PIN takes a try and answers
//   63Cx (x tries left); no try left answers 6983; a right PIN restores the
//   tries. Selecting the applet, a reset or a power-off drops the verified
//   PINs, the challenge and the session, and makes the master file current;
// - the verified-PIN list (80 CE) answers 3F 00 ref for each verified PIN;
//   logout (80 28 00 00 04 00 00 00 ref) drops that PIN's verified state;
// - the key exchange (80 48 00 80) draws a new private value x and answers
//   80 g, 81 p, 82 y = g^x mod p (BER lengths); the group is the 1024-bit
//   MODP group of RFC 2409 with g = 2. 80 86 00 00 X needs 1 < X < p - 1
//   (6A80), computes Y = X^x mod p (four bytes per 32-bit word, leading zero
//   words dropped) and answers 32 random bytes R; KE = Y[0..15] ^ R[0..15],
//   KM = Y[24..39] ^ R[16..31]. 80 86 FF FF ends the session (always 9000);
// - a wrapped command (CLA 8C) needs a session (6985) and holds 87 L 01 E and
//   8E 08 MAC; the MAC is the retail MAC (padding 80 00..) under KM of 00 00
//   00 00 00 00 00 01, the header, 80 00 00 00 and the 87 object; a wrong MAC
//   or padding answers 6988. E is decrypted under KE (two-key triple DES, CBC,
//   zero IV). Only the change (INS 24) is taken: 62 81 L 81 n PIN sets the PIN
//   of the PIN object selected last, which must be verified (6982); a new PIN
//   outside 4 to 16 bytes answers 6B00. The answer is a plain 9000.
// - key containers: key objects 3F00/3000/3002/02NN are plain files whose
//   content the card does not read (addKey writes the key's length and NN);
//   the private key lives in the private-key file 3F00/3000/3002/P, P =
//   ((NN & BF) | 40) + 1, whose size is the key length in bytes and whose
//   content is zeros; the card keeps the key itself beside that file. A
//   certificate file (3F00/3000/3001/84xx) holds 125 header bytes, the DER
//   length in bytes 125 and 126 (high byte first) and the DER certificate;
//   the card never reads it. Files are read freely and updated under the
//   user PIN (00 00 00 20), the private-key file is read and used under the
//   user PIN (00 20 00 20);
// - PERFORM SECURITY OPERATION decipher (00 2A 80 0C, chained or not)
//   deciphers with the key of the current file (6A88 when it holds none),
//   under the PIN of its access byte 1 (6982), raw RSA with no padding on
//   the value of the data's element 82 (6A80 when it is missing, not as
//   long as the modulus or not below it), and answers 80 with the result
//   (BER length, so 80 81 80 for 1024 bits and 80 82 01 00 for 2048 bits);
// - the label file 3F00/3000/C000 holds 32 bytes, read freely and updated
//   under the user PIN.
// The card's cryptography is OpenSSL's.

#include "sim/Applet.h"
#include "sim/CardRsa.h"

#include <map>
#include <memory>
#include <optional>
#include <set>

namespace sim {

class Card;

using Path = std::vector<std::uint16_t>;

struct IdprotectNode {
    std::uint16_t fid = 0;
    bool folder = false;
    Bytes name;    // 16 bytes for a named folder, else empty
    Bytes access;  // the 86 value
    Bytes content; // a file's bytes
    Bytes privateKey; // DER RSA key of a private-key file, else empty
    IdprotectNode* parent = nullptr;
    std::vector<std::unique_ptr<IdprotectNode>> children;

    IdprotectNode* child(std::uint16_t id) const;
};

struct IdprotectPin {
    std::uint8_t reference = 0;
    Bytes value;
    std::uint8_t triesMax = 10;
    std::uint8_t triesLeft = 10;
};

class IdprotectApplet : public Applet {
public:
    static Bytes defaultAid();
    IdprotectApplet();
    ~IdprotectApplet() override;

    Bytes identifier = hex("49 44 50 00 00 00 00 07"); // item 01 14
    Bytes version = hex("02 01 00 05");                 // item 00 03
    std::uint32_t totalMemory = 72000;                 // item 01 10
    std::uint32_t freeMemory = 4660;                   // item 01 11
    // Memory items in 2 bytes instead of 4.
    bool shortMemoryItems = false;

    // PIN objects of the master file by file id.
    std::map<std::uint16_t, IdprotectPin> pins;
    std::size_t maxChildren = 255;

    // Key-exchange group; tests may set other values.
    Bytes dhGenerator;
    Bytes dhModulus;

    // Fault switches.
    std::optional<Bytes> dhPublicOverride; // y as sent, whatever x is; empty: no 82
    std::optional<Bytes> dhModulusOverride; // p as sent; the card computes in its own group
    bool endlessResponse = false;          // GET RESPONSE answers 61 10 for ever
    std::optional<Bytes> repeatedChallenge; // every GET CHALLENGE answers these (cut or zero-padded)
    bool omitNames = false;                // select answers without 84
    bool reversedKeyItems = false;         // key exchange answers 82, 81, 80
    enum class Malformed { none, fcpPastEnd, listPastEnd, listShortElement };
    Malformed malformed = Malformed::none;

    IdprotectNode& root() { return *root_; }
    IdprotectNode* find(const Path& path) const; // from 3F00, which it includes
    IdprotectNode& makeFolder(const Path& path, Bytes access, Bytes name = {});
    IdprotectNode& makeFile(const Path& path, Bytes content, Bytes access);
    // Every folder with a name, depth first.
    std::vector<const IdprotectNode*> namedFolders() const;
    // The path of every object from 3F00, depth first.
    std::vector<Path> paths() const;
    std::set<std::uint8_t> verified() const { return verified_; }
    bool inSession() const { return !ke_.empty(); }

    // Key object 3F00/3000/3002/02NN with its private-key file; with
    // `withCertificate` also its certificate file 3F00/3000/3001/(84 | NN & BF).
    void addKey(std::uint8_t nn, const RsaTestKey& key, bool withCertificate = true);
    // A certificate file in 3F00/3000/3001 holding `der` in the card's layout.
    void addCertificate(std::uint16_t fid, const Bytes& der);
    static Bytes certificateFile(const Bytes& der);
    static std::uint16_t privateKeyFile(std::uint8_t nn) { return std::uint16_t(((nn & 0xBF) | 0x40) + 1); }
    static std::uint16_t certificateFileOf(std::uint8_t nn) { return std::uint16_t(0x8400 | (nn & 0xBF)); }

    // A 16-byte folder name of a logical path (low byte of each id first).
    static Bytes folderName(const Path& relative);

    Response selected(const Command& select) override;
    void resetSession() override;

private:
    using Fn = Response (IdprotectApplet::*)(const Command&);
    void command(std::uint8_t cla, std::uint8_t ins, Fn fn, unsigned flags = none, Header header = {});
    Response run(const Command& c, Fn fn);
    Response deliver(const Command& c, Response r);

    Response getData(const Command& c);
    Response challenge(const Command& c);
    Response select(const Command& c);
    Response list(const Command& c);
    Response read(const Command& c);
    Response update(const Command& c);
    Response create(const Command& c);
    Response remove(const Command& c);
    Response verifiedList(const Command& c);
    Response login(const Command& c);
    Response logout(const Command& c);
    Response keyExchange(const Command& c);
    Response exchange(const Command& c);
    Response wrapped(const Command& c);
    Response getResponse(const Command& c);
    Response securityOperation(const Command& c);

    Response fcp(const IdprotectNode& node) const;
    bool allowed(std::uint8_t condition) const;
    IdprotectNode* findName(IdprotectNode& from, const Bytes& name) const;

    std::unique_ptr<IdprotectNode> root_;
    IdprotectNode* currentDf_ = nullptr;
    IdprotectNode* currentEf_ = nullptr;
    std::optional<std::uint16_t> currentPin_;
    std::set<std::uint8_t> verified_;
    Bytes challenge_;
    Bytes pending_;
    struct Chain {
        std::uint8_t ins = 0, p1 = 0, p2 = 0;
        Bytes data;
    };
    std::optional<Chain> chain_;
    Bytes dhPrivate_;
    Bytes ke_, km_;
};

// ATR of the simulated token (T=1): that of the Morvela MX model.
Bytes idprotectTokenAtr();

struct IdprotectTokenOptions {
    Bytes atr = idprotectTokenAtr();
    Bytes userPin = fromString("12345678");
    std::uint8_t userTries = 10;
    std::uint8_t userTriesLeft = 10;
    Bytes identifier = hex("49 44 50 00 0A 1B 2C FF");
    // The base folder 3F00/3000/3002/5000 exists, creating in it is free.
    bool baseFolder = true;
    // The label file 3F00/3000/C000 with these bytes padded with spaces to
    // 32; none: no label file.
    std::optional<Bytes> label = fromString("Idprotect");
};

// Card manager (default-selected) + Idprotect applet with 3F00/3000/3001,
// 3F00/3000/3002 and (optionally) the base folder.
std::shared_ptr<Card> makeIdprotectToken(const IdprotectTokenOptions& options = {});

} // namespace sim
