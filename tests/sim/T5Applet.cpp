/*
 * Simulates the T5 token as a tree of folders and files rooted at 3F00, with one current node that
 * select moves and the commands act on. A single PIN with a try counter gates writes, file
 * creation, file removal and reads of protected files. Every length, offset and id in the data is
 * little-endian. Nodes are owned by their parent's children list and carry a raw back-pointer to
 * the parent, which remove follows. resetSession returns to the root and drops the PIN.
 */
#include "sim/T5Applet.h"

#include <openssl/crypto.h>

#include <stdexcept>

namespace sim {

namespace {

constexpr std::uint16_t notFound = 0x6407, exists = 0x6408, refused = 0x6406, wrongPin = 0x6416;

Response t5(Bytes data, std::uint16_t sw = sw::ok) { return {std::move(data), sw}; }
Response t5(std::uint16_t sw) { return t5({}, sw); }

std::uint16_t le16(const Bytes& b, std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }
Bytes le16(std::uint16_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8)}; }

bool samePin(const Bytes& a, const Bytes& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

T5Node* T5Node::child(std::uint16_t id) const
{
    for (const auto& c : children)
        if (c->fid == id)
            return c.get();
    return nullptr;
}

T5Applet::T5Applet() : Applet("T5", hex("D2 76 00 00 00 54 35")), root_(std::make_unique<T5Node>())
{
    root_->fid = 0x3F00;
    current_ = root_.get();
    // The helper wraps a member-function pointer into a handler and registers it with P1 P2 fixed
    // at 00 00.
    auto bindTo = [this](std::uint8_t ins, Response (T5Applet::*h)(const Command&), Length lc, Length le,
                         unsigned flags = none) {
        on(0x00, ins, [this, h](const Command& c) { return (this->*h)(c); }, flags, Header{{0x00}, {0x00}, lc, le});
    };
    // Every command has P1 P2 00 00. A command that asks for an answer has
    // an Le (the host's transport may put its own value there); one that
    // asks for none has none, except create, whose Le 00 a transport may drop.
    const Length answer = Length::present(), noLe = Length::absent();
    bindTo(0xA4, &T5Applet::select, Length::present(), Length::exactly(8));
    bindTo(0xB0, &T5Applet::read, Length::exactly(4), answer);
    bindTo(0xD0, &T5Applet::write, Length::present(), noLe);
    bindTo(0xD2, &T5Applet::list, Length::exactly(3), answer);
    bindTo(0xE0, &T5Applet::create, Length::exactly(6), Length::any());
    bindTo(0xE2, &T5Applet::remove, Length::exactly(1), noLe);
    bindTo(0x20, &T5Applet::verify, Length::present(), noLe, secret);
    bindTo(0xD4, &T5Applet::change, Length::present(), noLe, secret);
    bindTo(0xDC, &T5Applet::logout, Length::exactly(1), noLe);
    bindTo(0xDA, &T5Applet::config, Length::exactly(1), answer);
}

// The token sends its status words low byte first.
std::uint16_t T5Applet::onWire(std::uint16_t status) const { return std::uint16_t(status << 8 | status >> 8); }

void T5Applet::resetSession()
{
    current_ = root_.get();
    verified_ = false;
}

// The path excludes the root id. A file met before the path ends makes the lookup fail.
T5Node* T5Applet::find(const std::vector<std::uint16_t>& path) const
{
    T5Node* n = root_.get();
    for (std::uint16_t fid : path)
        if (!n->folder || !(n = n->child(fid)))
            return nullptr;
    return n;
}

T5Node& T5Applet::makeFolder(const std::vector<std::uint16_t>& path)
{
    // The path must be non-empty, because path.end() - 1 takes its last id as the new node's id. A
    // missing parent, a file as parent or an id already in use throws.
    T5Node* parent = find(std::vector<std::uint16_t>(path.begin(), path.end() - 1));
    if (!parent || !parent->folder || parent->child(path.back()))
        throw std::logic_error("cannot make that simulated T5 object");
    auto n = std::make_unique<T5Node>();
    n->fid = path.back();
    n->parent = parent;
    parent->children.push_back(std::move(n));
    return *parent->children.back();
}

T5Node& T5Applet::makeFile(const std::vector<std::uint16_t>& path, Bytes content, bool readProtected)
{
    // A file is made as a folder node and then turned into a file, so it obeys the same parent and
    // duplicate rules.
    T5Node& n = makeFolder(path);
    n.folder = false;
    n.content = std::move(content);
    n.readProtected = readProtected;
    return n;
}

std::uint16_t T5Applet::freeMemory() const
{
    std::uint32_t used = 0;
    std::vector<const T5Node*> todo{root_.get()};
    while (!todo.empty()) {
        const T5Node* n = todo.back();
        todo.pop_back();
        // Each node, root included, costs 16 bytes plus its content. For example, the root and one
        // 100-byte file use 132 bytes.
        used += std::uint32_t(n->content.size()) + 16;
        for (const auto& c : n->children)
            todo.push_back(c.get());
    }
    return std::uint16_t(used < totalMemory ? totalMemory - used : 0);
}

Response T5Applet::select(const Command& c)
{
    const Bytes& d = c.data;
    // The data is 00, a count n, then n two-byte ids. A size of at least 4 forces n >= 1, so
    // path.front() exists. For example, 00 02 00 3F 01 50 selects 3F00/5001.
    if (d.size() < 4 || d[0] != 0x00 || d.size() != 2 + 2 * std::size_t(d[1]))
        return t5(sw::wrongLength);
    std::vector<std::uint16_t> path;
    for (std::size_t i = 0; i < d[1]; ++i)
        path.push_back(le16(d, 2 + 2 * i));
    // A failed select answers 6407 and leaves the current node unchanged.
    if (path.front() != 0x3F00)
        return t5(notFound);
    T5Node* n = find(std::vector<std::uint16_t>(path.begin() + 1, path.end()));
    if (!n)
        return t5(notFound);
    current_ = n;
    // The answer is 8 bytes: 00 00, the type (02 folder, 01 file), the protection flag, the
    // content size and 00 00.
    Bytes out{0x00, 0x00, std::uint8_t(n->folder ? 0x02 : 0x01), std::uint8_t(n->readProtected ? 0x01 : 0x00)};
    out += le16(std::uint16_t(n->content.size()));
    out += Bytes{0x00, 0x00};
    return t5(out);
}

Response T5Applet::read(const Command& c)
{
    if (c.data.size() != 4)
        return t5(sw::wrongLength);
    if (current_->folder)
        return t5(sw::noCurrentEf);
    if (current_->readProtected && !verified_)
        return t5(sw::securityNotSatisfied);
    const std::size_t offset = le16(c.data, 0), n = le16(c.data, 2);
    const Bytes& f = current_->content;
    // offset and n are both 16-bit values held in size_t, so their sum cannot overflow.
    if (offset + n > f.size())
        return t5(sw::wrongOffset);
    return t5(Bytes(f.begin() + std::ptrdiff_t(offset), f.begin() + std::ptrdiff_t(offset + n)));
}

Response T5Applet::write(const Command& c)
{
    // The declared length must match the bytes sent. Writing needs the PIN even for an unprotected
    // file, and a write never extends the file.
    if (c.data.size() < 4 || c.data.size() != 4 + std::size_t(le16(c.data, 2)))
        return t5(sw::wrongLength);
    if (current_->folder)
        return t5(sw::noCurrentEf);
    if (!verified_)
        return t5(sw::securityNotSatisfied);
    const std::size_t offset = le16(c.data, 0), n = le16(c.data, 2);
    Bytes& f = current_->content;
    if (offset + n > f.size())
        return t5(sw::wrongOffset);
    std::copy(c.data.begin() + 4, c.data.end(), f.begin() + std::ptrdiff_t(offset));
    return t5(Bytes());
}

Response T5Applet::list(const Command& c)
{
    if (c.data.size() != 3 || c.data[0] != 0x00 || c.data[1] != 0x04)
        return t5(sw::wrongLength);
    if (!current_->folder)
        return t5(sw::noCurrentEf);
    // A type byte of 02 lists folders, and any other value lists files. The answer is the count
    // followed by the ids.
    const bool folders = c.data[2] == 0x02;
    Bytes ids;
    std::uint16_t count = 0;
    for (const auto& kid : current_->children)
        if (kid->folder == folders) {
            ids += le16(kid->fid);
            ++count;
        }
    return t5(le16(count) + ids);
}

Response T5Applet::create(const Command& c)
{
    const Bytes& d = c.data;
    if (d.size() != 6 || (d[0] != 0x01 && d[0] != 0x02))
        return t5(sw::wrongLength);
    if (!current_->folder)
        return t5(sw::noCurrentEf);
    const bool folder = d[0] == 0x02;
    if (!folder && !verified_)
        return t5(sw::securityNotSatisfied);
    // The data is type, protection, size and id. A folder ignores the size and protection bytes
    // and needs no PIN. The new node does not become current.
    const std::uint16_t id = le16(d, 4), size = folder ? 0 : le16(d, 2);
    if (current_->child(id))
        return t5(exists);
    if (size + 16u > freeMemory())
        return t5(sw::notEnoughMemory);
    auto n = std::make_unique<T5Node>();
    n->folder = folder;
    n->readProtected = !folder && d[1] != 0;
    n->fid = id;
    n->content.assign(size, 0x00);
    n->parent = current_;
    current_->children.push_back(std::move(n));
    return t5(Bytes());
}

Response T5Applet::remove(const Command& c)
{
    if (c.data.size() != 1)
        return t5(sw::wrongLength);
    // The current node is removed with its whole subtree and the parent becomes current. The root
    // cannot be removed, and the type byte must match the node's kind.
    if (current_ == root_.get())
        return t5(refused);
    if ((c.data[0] == 0x02) != current_->folder)
        return t5(sw::wrongP1P2);
    if (!current_->folder && !verified_)
        return t5(sw::securityNotSatisfied);
    T5Node* parent = current_->parent;
    for (auto it = parent->children.begin(); it != parent->children.end(); ++it)
        if (it->get() == current_) {
            parent->children.erase(it);
            break;
        }
    current_ = parent;
    return t5(Bytes());
}

Response T5Applet::verify(const Command& c)
{
    // The data is a length byte followed by exactly that many PIN bytes.
    if (c.data.empty() || c.data[0] != c.data.size() - 1)
        return t5(sw::wrongLength);
    if (triesLeft == 0)
        return t5(sw::blocked);
    if (!samePin(Bytes(c.data.begin() + 1, c.data.end()), pin)) {
        --triesLeft;
        verified_ = false;
        return t5(wrongPin);
    }
    triesLeft = triesMax;
    verified_ = true;
    return t5(Bytes());
}

Response T5Applet::change(const Command& c)
{
    if (c.data.empty() || c.data[0] != c.data.size() - 1 || c.data.size() < 2)
        return t5(sw::wrongLength);
    // Changing the PIN needs a prior verify, has no length limits beyond one byte, and leaves the
    // try counter untouched.
    if (!verified_)
        return t5(wrongPin);
    pin.assign(c.data.begin() + 1, c.data.end());
    return t5(Bytes());
}

Response T5Applet::logout(const Command& c)
{
    if (c.data != Bytes{0x00})
        return t5(sw::wrongLength);
    ++logouts;
    verified_ = false;
    return t5(Bytes());
}

Response T5Applet::config(const Command& c)
{
    if (c.data != Bytes{0x00})
        return t5(sw::wrongLength);
    Bytes out = identifier;
    out.resize(4);
    Bytes v = version;
    v.resize(2);
    // The answer is 19 bytes: the identifier cut or padded to 4 bytes, the version cut or padded
    // to 2 bytes, the total memory, 8 zeros, the free memory and a colour byte.
    out += v + le16(totalMemory) + Bytes(8, 0x00) + le16(freeMemory()) + Bytes{colour};
    return t5(out);
}

} // namespace sim
