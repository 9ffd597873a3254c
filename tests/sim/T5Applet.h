#pragma once
// The Vikart T5 token: one PIN sent in plain, a file tree under the master
// file with its own command set (ids, offsets and lengths low byte first), a
// configuration record. The token sends its status word low byte first. It
// has no AID: it is the default applet.
//
// Card behaviour where the host side leaves it open:
// - every status word goes out low byte first (9000 is 00 90 on the wire);
// - select answers the 8-byte descriptor 00 00, type (02 folder, 01 file),
//   read protection (01 when reading needs the PIN), size low byte first,
//   00 00; an unknown path answers 6407; the selection stays as it was;
// - creating and deleting folders is free; creating, writing and deleting
//   files and reading a read-protected file need the verified PIN (else
//   6982); an id that exists answers 6408; deleting the master file 6406;
//   a delete removes the object selected on the card and selects its folder;
// - a listing answers the number of ids (two bytes, low byte first), then
//   the ids;
// - a wrong PIN answers 6416 and takes one of `triesMax` tries; none left
//   answers 6983 to every attempt; a right PIN restores them;
// - a PIN change needs the verified PIN, else it answers 6416 (no try is
//   taken); the logout command and a reset end the verified state;
// - P1 and P2 are 00 in every command, else 6A86; a wrong Lc, or an Le
//   where none belongs, answers 6700.

#include "sim/Applet.h"

#include <memory>

namespace sim {

struct T5Node {
    bool folder = true;
    bool readProtected = false;
    std::uint16_t fid = 0;
    Bytes content;
    T5Node* parent = nullptr;
    std::vector<std::unique_ptr<T5Node>> children;

    T5Node* child(std::uint16_t id) const;
};

class T5Applet : public Applet {
public:
    T5Applet();

    T5Node& root() { return *root_; }
    T5Node* find(const std::vector<std::uint16_t>& path) const; // 3F00 left out
    T5Node& makeFolder(const std::vector<std::uint16_t>& path);
    T5Node& makeFile(const std::vector<std::uint16_t>& path, Bytes content, bool readProtected);

    Bytes pin = fromString("1234");
    std::uint8_t triesMax = 10;
    std::uint8_t triesLeft = 10;
    bool verified() const { return verified_; }
    // Configuration record fields.
    Bytes identifier = hex("54 35 00 2A");
    Bytes version = hex("02 01");
    std::uint16_t totalMemory = 32768;
    std::uint8_t colour = 1;
    unsigned logouts = 0;

    void resetSession() override;

protected:
    std::uint16_t onWire(std::uint16_t status) const override;

private:
    Response select(const Command& c);
    Response read(const Command& c);
    Response write(const Command& c);
    Response list(const Command& c);
    Response create(const Command& c);
    Response remove(const Command& c);
    Response verify(const Command& c);
    Response change(const Command& c);
    Response logout(const Command& c);
    Response config(const Command& c);

    std::uint16_t freeMemory() const;

    std::unique_ptr<T5Node> root_;
    T5Node* current_ = nullptr;
    bool verified_ = false;
};

} // namespace sim
