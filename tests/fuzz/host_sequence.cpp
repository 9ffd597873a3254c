// Sequences of host calls over two contexts of the loaded plug-in, on two
// simulated tokens of one family behind one reader, with the reader and the
// cards disturbed between calls. The oracle reads the cards' own state and
// logs around every call, never the plug-in's view:
//   1. a call that returns 0 changed no file or folder on either token but
//      its own target (the file written, created or removed, the folders
//      FOLDER_OPEN creates), and that on the token its context is bound to;
//   2. a wrong-PIN answer (a try used) comes only to a LOGIN, which carries
//      the host's PIN, or to a context whose PIN another context changed
//      since (contexts share nothing), or that was told of a refusal the
//      card never gave (a plain status word carries no proof);
//   3. a secret command (PIN, PIN-derived key or proof) reaches a token only
//      in a LOGIN, or in a context whose last login was on that very token;
//   4. a READ that returns 0 (or 0x30FC, a short read) returns the bytes the
//      card holds at the start of the file the context opened, as many as
//      asked for (fewer with 0x30FC), and a LENGTH that returns 0 that file's
//      size: on the bound token, or on a token swapped in that no call of
//      the context has seen (reads do not read the identifier); never in the
//      gone state. An answer altered on its way exempts the call;
//   5. no call leaves a token holding two objects for one path, unless an
//      answer was altered on its way;
//   6. the gone state is what the host is told: once a call has answered
//      0x3002, no call but SAME_MEDIA, RESTORE and CONNECT sends anything or
//      returns 0 until one of them finds the carrier (CONNECT binds anew);
//      and while the carrier is in the reader and was found, no call answers
//      0x3002, unless an answer was altered in it or in the binding.
// A violation aborts the run.
//
// Input: byte 0 the family (kFamilies), byte 1 bit 0 set when token 1 holds
// another PIN than token 0; then steps of three bytes (op, a, b), at most
// kMaxSteps. The op's low five bits choose the step (Step, taken modulo its
// count), bit 5 the context slot (0 or 1), bit 6 makes a fault count secret
// commands only (see Step). Slot 0 starts registered and
// connected to token 0, which is in the reader; slot 1 starts empty.
#include "StandInHost.h"

#include "sim/Tokens.h"
#include "sim/VikartTokens.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using sim::Bytes;
using standin::Carrier;

constexpr std::size_t kMaxSteps = 32;
// The host codes the oracle reads: another carrier, a short read.
constexpr std::int32_t kOtherMedia = 0x3002;
constexpr std::int32_t kShortRead = 0x30FC;
// The token PIN, another one, and one no token holds.
constexpr const char* kPins[3] = {"12345678", "87654321", "11111111"};

enum class Kind { dataStore, gost, zulApplet, vikart };

struct Family {
    const char* name;
    const char* function;   // media-handle function of the model driven
    const char* idName;     // its registry name
    Kind kind;
    bool fips;
    sim::ZulApplet::Generation generation;   // zulApplet
    sim::VikartModel vikart;                 // vikart
    const char* folders[2];                  // container names the steps open
};

const Family kFamilies[] = {
    {"DataStore", "morvela_mx_media_get_handle", "Morvela_MX", Kind::dataStore, false, {}, {}, {"cc05", "cc06"}},
    {"Gost", "morvela_mx_media_get_handle", "Morvela_MX", Kind::gost, false, {}, {}, {"0a1f", "0a20"}},
    {"Java", "vikart_java_10_media_get_handle", "Vikart_JAVA_10", Kind::zulApplet, false,
     sim::ZulApplet::Generation::java, {}, {"0a1f", "0a20"}},
    {"JavaFips", "vikart_java_10_media_get_handle", "Vikart_JAVA_10", Kind::zulApplet, true,
     sim::ZulApplet::Generation::java, {}, {"0a1f", "0a20"}},
    {"Joker", "morvela_media_get_handle", "Morvela", Kind::zulApplet, false, sim::ZulApplet::Generation::zul, {},
     {"0a1f", "0a20"}},
    {"Zul16", "vikart_zul16_media_get_handle", "Vikart_ZUL16", Kind::vikart, false, {}, sim::VikartModel::zul16,
     {"0a1f", "0a20"}},
    {"Zul32", "vikart_zul32_media_get_handle", "Vikart_ZUL32", Kind::vikart, false, {}, sim::VikartModel::zul32,
     {"0a1f", "0a20"}},
    {"K461", "vikart_zul_k461_media_get_handle", "Vikart_ZUL_K461", Kind::vikart, false, {},
     sim::VikartModel::zul46, {"0a1f", "0a20"}},
    {"K461Fips", "vikart_zul_k461_media_get_handle", "Vikart_ZUL_K461", Kind::vikart, true, {},
     sim::VikartModel::zul46, {"0a1f", "0a20"}},
    {"K461bFips", "vikart_zul_k461b_media_get_handle", "Vikart_ZUL_K461b", Kind::vikart, true, {},
     sim::VikartModel::zul46b, {"0a1f", "0a20"}},
};
constexpr std::size_t kFamilyCount = sizeof kFamilies / sizeof kFamilies[0];

standin::Plugin& plugin()
{
    static standin::Plugin p(MORVELA_PLUGIN);
    return p;
}

bool tracing()
{
    static const bool on = std::getenv("MORVELA_FUZZ_TRACE") != nullptr;
    return on;
}

// MORVELA_FUZZ_TRACE=2 also prints the header and status word of every
// command, and which of them are secret.
bool tracingCommands()
{
    static const bool on = tracing() && std::string(std::getenv("MORVELA_FUZZ_TRACE")) == "2";
    return on;
}

std::string hex4(std::uint32_t v)
{
    char b[9];
    std::snprintf(b, sizeof b, "%04x", v);
    return b;
}

// ------------------------------------------------------------ the tokens

// Token t of the family, holding `pin`. Salts are fixed: a run depends on its
// input only.
std::shared_ptr<sim::Card> makeToken(const Family& f, int t, const char* pin)
{
    const std::uint32_t identifier = t ? 0x00C0FFEE : 0x0A1B2CFF;
    Bytes salt(20);
    for (std::size_t i = 0; i < salt.size(); ++i)
        salt[i] = static_cast<std::uint8_t>(0x31 + i * 5 + t * 0x40);
    switch (f.kind) {
    case Kind::dataStore: {
        sim::PicaTokenOptions o;
        o.userPin = sim::fromString(pin);
        o.identifierLow = identifier;
        o.identifierHigh = 0;
        o.objectCount = 0;
        return sim::makePicaToken(o);
    }
    case Kind::gost: {
        sim::GostTokenOptions o;
        o.userPin = sim::fromString(pin);
        o.identifier = sim::cat(Bytes(4, 0), sim::be32(identifier));
        return sim::makeGostToken(o);
    }
    case Kind::zulApplet: {
        sim::ZulTokenOptions o;
        o.generation = f.generation;
        o.info.serial = identifier;
        o.userPassword = sim::fromString(pin);
        o.salt = salt;
        o.fips = f.fips;
        return sim::makeZulToken(o);
    }
    case Kind::vikart: {
        sim::VikartZulTokenOptions o;
        o.model = f.vikart;
        o.fips = f.fips;
        o.userPin = sim::fromString(pin);
        o.salt = salt;
        o.serialData = sim::hex("00 11 22 33 44 55 66 77 88 99 0A 1B 2C 3D 4E 5F");
        o.serialData[15] = static_cast<std::uint8_t>(0x5F + t);
        return sim::makeVikartZulToken(o);
    }
    }
    return nullptr;
}

// What a token holds for key carriers: every object below the carriers'
// root by its path ("3f3f/ee/0b/c5/f1" on DataStore, the path attribute on
// Gost, the file path below the master file elsewhere), with its content and
// the size the card keeps for it. A second object for a path that already
// has one is named by the path and a "#" for each one before it.
struct Entry {
    bool folder = false;
    Bytes content;
    std::size_t size = 0;
    bool operator==(const Entry& o) const { return folder == o.folder && content == o.content && size == o.size; }
    bool operator!=(const Entry& o) const { return !(*this == o); }
};
using Tree = std::map<std::string, Entry>;

// Where an object for `path` goes in the tree: the path, or the path with as
// many "#" as objects already hold it.
std::string freeKey(const Tree& tree, std::string path)
{
    while (tree.count(path))
        path += "#";
    return path;
}

bool isSecondObject(const std::string& key) { return !key.empty() && key.back() == '#'; }

// The file-system root of the family's key carriers, as Tree names it: key
// files open with no folder open lie there.
std::string fsRoot(const Family& f)
{
    switch (f.kind) {
    case Kind::dataStore: return "3f3f";
    case Kind::gost: return "3f00";
    case Kind::zulApplet: return "6666/5000";
    case Kind::vikart: return f.fips ? "6666/5000" : "6666";
    }
    return "";
}

// The path of a container folder (-1: none open), or of key file n in it, as
// Tree names it.
std::string targetPath(const Family& f, int folder, unsigned n, const std::string& root)
{
    std::string p = root;
    if (folder >= 0) {
        const std::string name = f.folders[folder];
        // DataStore names the container by its code: cc05 is C5.
        p += f.kind == Kind::dataStore ? "/ee/0b/c" + name.substr(3) : "/e00e/0b00/" + name;
    }
    if (n)
        p += (f.kind == Kind::dataStore ? "/f" : "/f00") + std::to_string(n);
    return p;
}

// Where a carrier may keep its containers. A Zul4 token answers whether it
// is in FIPS mode once per session, by a select that a refusal answers "no":
// the carrier then keeps them below the application's other root.
std::vector<std::string> carrierRoots(const Family& f)
{
    if (f.kind == Kind::vikart && f.fips)
        return {fsRoot(f), "6666"};
    return {fsRoot(f)};
}

// The carriers' own part of the tree (E00E and below): there a change of
// content counts too, elsewhere only a file or folder made or removed.
bool carriersPart(const Family& f, const std::string& path)
{
    const std::string root = fsRoot(f) + (f.kind == Kind::dataStore ? "/ee" : "/e00e");
    return path.compare(0, root.size(), root) == 0;
}

// Pica: objects by tag, the parent's id in the high byte. The store may hold
// anything another program left: every reachable object counts once.
void picaWalk(const std::map<std::uint16_t, sim::PicaObject>& objects, std::uint16_t id, const std::string& path,
              std::set<std::uint16_t>& seen, Tree& tree, std::vector<std::pair<std::string, std::uint16_t>>* leaves)
{
    if (!seen.insert(id).second)
        return;
    const sim::PicaObject& o = objects.at(id);
    const std::string key = freeKey(tree, path);
    tree[key] = Entry{false, o.content, o.content.size()};
    bool children = false;
    for (const auto& [cid, c] : objects)
        if (cid != id && (c.tag >> 8) == (id & 0xFF) && c.tag != 0x3F3F) {
            children = true;
            char code[3];
            std::snprintf(code, sizeof code, "%02x", c.tag & 0xFF);
            picaWalk(objects, cid, path + "/" + code, seen, tree, leaves);
        }
    if (!children && leaves)
        leaves->push_back({key, id});
}

}  // namespace

// The two node types of the file-system families, seen alike.
namespace sim {
inline bool isFolderOf(const ZulNode& n) { return n.isFolder(); }
inline bool isFolderOf(const VikartZulNode& n) { return n.folder; }
}  // namespace sim

namespace {

template <class Node>
void treeWalk(const Node& n, const std::string& path, Tree& tree, std::vector<Node*>* leaves)
{
    tree[freeKey(tree, path)] = Entry{sim::isFolderOf(n), n.content, n.content.size()};
    for (const auto& c : n.children)
        treeWalk(*c, path + "/" + hex4(c->fid), tree, leaves);
    if (n.children.empty() && leaves)
        leaves->push_back(const_cast<Node*>(&n));
}

// The carriers' root folder (E00E) of a file-system token and its path.
sim::Path carrierRoot(const Family& f)
{
    if (f.kind == Kind::vikart && !f.fips)
        return {0x6666, 0xE00E};
    return {0x6666, 0x5000, 0xE00E};
}

// An ISO file system's tree; `leaf`, when given, also removes that leaf of
// the carriers' part (readTree).
template <class Node, class Applet>
void isoTree(Applet& applet, const Family& f, Tree& tree, std::optional<unsigned> leaf)
{
    for (const auto& c : applet.root().children)
        treeWalk<Node>(*c, hex4(c->fid), tree, nullptr);
    Node* root = applet.find(carrierRoot(f));
    std::vector<Node*> leaves;
    Tree carriers;
    if (root)
        treeWalk(*root, "", carriers, &leaves);
    if (!leaf || leaves.empty() || leaves[*leaf % leaves.size()] == root)
        return;
    Node* n = leaves[*leaf % leaves.size()];
    auto& siblings = n->parent->children;
    for (auto it = siblings.begin(); it != siblings.end(); ++it)
        if (it->get() == n) {
            siblings.erase(it);
            return;
        }
}

// The token's tree; `leaf`, when given, also removes the leaf of that number
// (taken modulo their count), as another program removing an object would.
Tree readTree(const Family& f, sim::Card& card, std::optional<unsigned> leaf = std::nullopt)
{
    auto lock = card.lock();
    Tree tree;
    switch (f.kind) {
    case Kind::dataStore: {
        auto& objects = card.applet<sim::PicaApplet>().objects;
        std::set<std::uint16_t> seen;
        std::vector<std::pair<std::string, std::uint16_t>> leaves;
        for (const auto& [id, o] : objects)
            if (o.tag == 0x3F3F)
                picaWalk(objects, id, "3f3f", seen, tree, &leaves);
        if (leaf && !leaves.empty())
            objects.erase(leaves[*leaf % leaves.size()].second);
        break;
    }
    case Kind::gost: {
        auto& objects = card.applet<sim::GostApplet>().objects;
        std::vector<std::uint16_t> files;
        for (const auto& [id, o] : objects) {
            const Bytes* p = o.attribute(0x8000F11E);
            if (!p)
                continue;
            std::string key;
            for (std::size_t i = 0; i + 1 < p->size(); i += 2)
                key += (key.empty() ? "" : "/") + hex4((*p)[i] | (*p)[i + 1] << 8);
            std::uint16_t content = id;
            if (const Bytes* link = o.attribute(0x8000BADA); link && link->size() >= 2)
                content = static_cast<std::uint16_t>((*link)[0] | (*link)[1] << 8);
            Entry e;
            if (auto c = objects.find(content); c != objects.end())
                if (const Bytes* v = c->second.attribute(0x11))
                    e.content = *v;
            // The size is the file object's own attribute, high byte first.
            e.size = e.content.size();
            if (const Bytes* size = o.attribute(0x161); size && !size->empty()) {
                e.size = 0;
                for (std::uint8_t byte : *size)
                    e.size = (e.size << 8 | byte) & 0xFFFF;
            }
            tree[freeKey(tree, key)] = e;
            files.push_back(id);
        }
        if (leaf && !files.empty()) {
            const std::uint16_t id = files[*leaf % files.size()];
            if (const Bytes* link = objects.at(id).attribute(0x8000BADA); link && link->size() >= 2)
                objects.erase(static_cast<std::uint16_t>((*link)[0] | (*link)[1] << 8));
            objects.erase(id);
        }
        break;
    }
    case Kind::zulApplet: isoTree<sim::ZulNode>(card.applet<sim::ZulApplet>(), f, tree, leaf); break;
    case Kind::vikart: isoTree<sim::VikartZulNode>(card.applet<sim::VikartZulApplet>(), f, tree, leaf); break;
    }
    return tree;
}

// Another program erases what the carriers keep: the whole object store
// (as the management program's initialization does), or every container.
void eraseStore(const Family& f, sim::Card& card)
{
    auto lock = card.lock();
    switch (f.kind) {
    case Kind::dataStore: card.applet<sim::PicaApplet>().objects.clear(); break;
    case Kind::gost: card.applet<sim::GostApplet>().objects.clear(); break;
    case Kind::zulApplet:
        if (sim::ZulNode* root = card.applet<sim::ZulApplet>().find(carrierRoot(f)))
            root->children.clear();
        break;
    case Kind::vikart:
        if (sim::VikartZulNode* root = card.applet<sim::VikartZulApplet>().find(carrierRoot(f)))
            root->children.clear();
        break;
    }
}

// The user PIN on the card: the tries it has left and what it holds (the PIN
// or the keys derived from it), so that a change shows.
struct PinState {
    unsigned triesLeft = 0;
    Bytes held;
};

void pinObjects(const sim::ZulNode& n, PinState& s)
{
    for (const sim::ZulObject& o : n.objects)
        if (o.kind == sim::ZulObject::Kind::pin) {
            s.triesLeft += o.triesLeft;
            s.held = sim::cat(s.held, o.value);
        }
    for (const auto& c : n.children)
        pinObjects(*c, s);
}

PinState readPin(const Family& f, sim::Card& card)
{
    auto lock = card.lock();
    PinState s;
    switch (f.kind) {
    case Kind::dataStore: {
        const auto& pica = card.applet<sim::PicaApplet>();
        s.triesLeft = pica.user.triesLeft;
        s.held = pica.user.value.value_or(Bytes());
        break;
    }
    case Kind::gost: {
        const auto& gost = card.applet<sim::GostApplet>();
        s.triesLeft = gost.triesMax - gost.user.used;
        s.held = gost.user.value.value_or(Bytes());
        break;
    }
    case Kind::zulApplet: pinObjects(card.applet<sim::ZulApplet>().root(), s); break;
    case Kind::vikart:
        for (const auto& [id, o] : card.applet<sim::VikartZulApplet>().objects) {
            s.triesLeft += o.triesLeft;
            s.held = sim::cat(s.held, o.key);
        }
        break;
    }
    return s;
}

// The card's answer to a PIN proof that failed.
bool wrongPinAnswer(const Family& f, std::uint16_t sw)
{
    switch (f.kind) {
    case Kind::dataStore: return sw == sim::picasw::wrongPin;
    case Kind::gost: return sw == sim::gostsw::wrongPin;
    default: return sw == sim::sw::wrongPin || (sw & 0xFFF0) == 0x63C0;
    }
}

// ------------------------------------------------------------ the reader

enum class FaultKind { notSent, removed, lostAfterRun, altered, refused };
constexpr unsigned kFaultKinds = 5;

const char* faultName(FaultKind k)
{
    switch (k) {
    case FaultKind::notSent: return "transport failure, not sent";
    case FaultKind::removed: return "card removed, not sent";
    case FaultKind::lostAfterRun: return "answer lost after the card ran it";
    case FaultKind::altered: return "answer altered";
    case FaultKind::refused: return "card refuses";
    }
    return "";
}

// One reader holding one of the two tokens, and faults armed at the n-th
// command from when each was set.
class Reader : public standin::Channel {
public:
    std::shared_ptr<sim::Card> tokens[2];
    int inReader = 0;

    // A fault counts down every command, or only the secret ones (a PIN,
    // a key, a proof): those stay where they are when the calls gain or lose
    // a plain command, such as an identifier read.
    struct Fault {
        FaultKind kind;
        unsigned param;
        unsigned left;
        bool secretOnly;
    };
    std::vector<Fault> armed;
    // An altered or made-up answer reached the host during the current call.
    bool injected = false;
    // A plain status word the card did not give replaced the card's answer
    // to a command it ran: nothing tells it from the card's own refusal.
    bool forgedStatus = false;

    void arm(FaultKind kind, unsigned param, unsigned n, bool secretOnly)
    {
        armed.push_back(Fault{kind, param, n, secretOnly});
    }

    std::uint32_t transmit(const Bytes& command, Bytes& answer) override
    {
        sim::Card& card = *tokens[inReader];
        ++m_sent;
        bool secret = false;
        if (command.size() > 5) {
            auto lock = card.lock();
            const sim::Applet* applet = card.selectedApplet();
            secret = applet && applet->isSecret(sim::Command::parse(command));
        }
        auto due = armed.end();
        for (auto it = armed.begin(); it != armed.end(); ++it)
            if ((secret || !it->secretOnly) && --it->left == 0 && due == armed.end())
                due = it;
        if (due == armed.end()) {
            answer = card.transmit(command);
            if (tracingCommands())
                std::fprintf(stderr, "    %zu: %02x %02x %02x %02x%s -> %02x%02x\n", m_sent, command[0], command[1],
                             command[2], command[3], secret ? " (secret)" : "", answer[answer.size() - 2],
                             answer.back());
            return 0;
        }
        const Fault f = *due;
        armed.erase(due);
        if (tracingCommands())
            std::fprintf(stderr, "    %zu: %02x %02x %02x %02x: %s\n", m_sent, command[0], command[1], command[2],
                         command[3], faultName(f.kind));
        switch (f.kind) {
        case FaultKind::notSent: return standin::kNotTransacted;
        case FaultKind::removed: return standin::kRemovedCard;
        case FaultKind::lostAfterRun: card.transmit(command); return standin::kNotTransacted;
        case FaultKind::altered:
            answer = card.transmit(command);
            injected = true;
            if (answer.size() > 2) {
                // A data byte counted from the end, where MACs lie.
                const std::size_t data = answer.size() - 2;
                answer[data - 1 - f.param % data] ^= 0x01;
            } else if (f.param % 2 == 0) {
                // A status word the card did not give.
                answer = {0x6F, 0x00};
                forgedStatus = true;
            } else {
                // A stray data byte before the status word.
                answer.insert(answer.begin(), 0x00);
            }
            return 0;
        case FaultKind::refused: {
            static const std::uint16_t refusals[] = {0x6A80, 0x6982, 0x6581, 0x6F00};
            const std::uint16_t sw = refusals[f.param % 4];
            answer = {static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)};
            injected = true;
            return 0;
        }
        }
        return standin::kNotTransacted;
    }

private:
    std::size_t m_sent = 0;
};

// ------------------------------------------------------------ the run

// The arguments a and b of each step: LOGIN and PASSWD_CHANGE take PIN a % 3
// of kPins (with b odd the LOGIN step is a LOGOUT); FOLDER_OPEN container
// a % 2 of the family's, created when b is odd; OPEN and UNLINK key file
// 1 + a % 7 (OPEN creating when b is odd); WRITE 1 + a % 96 bytes from b on,
// READ 1 + a % 96 bytes (with b odd the READ step is a LENGTH); a removed object
// is leaf a (modulo their count) of the token in the reader; a fault is of
// kind a % 5 (FaultKind) with parameter a / 5, at the (1 + b)-th command
// from then on, or at the (1 + b)-th secret command when bit 6 of the op is
// set. CONTEXT_DUP copies the other slot's context into this one,
// REGISTER makes this slot's context anew.
enum class Step {
    connect, duplicate, registerCarrier, login, folderOpen, open, write, read, unlink, restore, changePin,
    sameMedia, swap, replug, removeObject, eraseStore, fault, count
};

const char* stepName(Step s)
{
    static const char* names[] = {"CONNECT", "CONTEXT_DUP", "REGISTER", "LOGIN", "FOLDER_OPEN", "OPEN",
                                  "WRITE", "READ", "UNLINK", "RESTORE", "PASSWD_CHANGE", "SAME_MEDIA",
                                  "swap", "re-plug", "another program removes an object",
                                  "another program erases the store", "fault"};
    return names[static_cast<int>(s)];
}

// Whether a context is in the gone state, as its answers told the host: a
// call that answered 0x3002 has seen another token; SAME_MEDIA or RESTORE
// answering 0 with the carrier in the reader, or CONNECT answering 0, ends
// it. A RESTORE that fails otherwise may have found the carrier before its
// login failed: the host cannot tell.
enum class Gone { no, yes, unknown };

// What the harness knows of a context from the host's side.
struct Slot {
    std::unique_ptr<Carrier> carrier;
    int bound = -1;         // token of its last successful CONNECT
    int loggedTo = -1;      // token in the reader at its last successful LOGIN
    int folder = -1;        // container of its last successful FOLDER_OPEN
    int fileFolder = -1;    // key file of its last successful OPEN, and its folder
    unsigned file = 0;
    Gone gone = Gone::no;
    // Its last CONNECT met an altered answer: the identifier it keeps may
    // not be the card's, and its carrier may look gone in the reader.
    bool boundOnAlteredAnswer = false;
    // Per token: another context changed the PIN since this one learned it.
    bool changedElsewhere[2] = {false, false};

    void forget()
    {
        bound = loggedTo = folder = fileFolder = -1;
        file = 0;
        gone = Gone::no;
        boundOnAlteredAnswer = false;
        changedElsewhere[0] = changedElsewhere[1] = false;
    }
};

class Run {
public:
    Run(const Family& f, bool otherPin) : m_family(f), m_model(plugin().model(f.function))
    {
        m_reader.tokens[0] = makeToken(f, 0, kPins[0]);
        m_reader.tokens[1] = makeToken(f, 1, kPins[otherPin ? 1 : 0]);
        standin::Registry::clear();
        // A small key file 3 keeps the runs short.
        standin::Registry::set(std::string("\\config\\KeyCarriers\\") + f.idName + "\\Default\\HEADER_KEY_INIT_SIZE",
                               300);
        if (tracing())
            std::fprintf(stderr, "%s, token 1 %s\n", f.name, otherPin ? "with another PIN" : "with the same PIN");
    }

    ~Run() { standin::Registry::clear(); }

    void step(Step s, int slot, std::uint8_t a, std::uint8_t b, bool secretOnly = false);

private:
    void call(Step s, int slot, std::uint8_t a, std::uint8_t b);
    void judgeRead(const Slot& slot, const Tree& tree, int t, Gone gone, const Bytes* data, std::uint32_t size,
                   bool whole);
    [[noreturn]] void violation(const std::string& what);

    // A slot's context made anew: the old one is freed, its host side kept,
    // since a duplicate made from it calls the host through it.
    void retire(Slot& slot);

    const Family& m_family;
    const standin::Model& m_model;
    Reader m_reader;
    std::vector<std::unique_ptr<Carrier>> m_retired;
    Slot m_slots[2];
    std::string m_history;
};

void Run::retire(Slot& slot)
{
    if (!slot.carrier)
        return;
    if (slot.carrier->context())
        slot.carrier->freeContext(slot.carrier->context());
    m_retired.push_back(std::move(slot.carrier));
}

void Run::violation(const std::string& what)
{
    std::fprintf(stderr, "host sequence on %s:\n%sviolation: %s\n", m_family.name, m_history.c_str(), what.c_str());
    std::abort();
}

void Run::step(Step s, int slot, std::uint8_t a, std::uint8_t b, bool secretOnly)
{
    char line[160];
    switch (s) {
    case Step::swap:
        m_reader.inReader ^= 1;
        // A card put into the reader starts from power-up.
        m_reader.tokens[m_reader.inReader]->powerOff();
        std::snprintf(line, sizeof line, "  swap: token %d in the reader\n", m_reader.inReader);
        break;
    case Step::replug:
        m_reader.tokens[m_reader.inReader]->powerOff();
        std::snprintf(line, sizeof line, "  re-plug token %d\n", m_reader.inReader);
        break;
    case Step::removeObject: {
        sim::Card& card = *m_reader.tokens[m_reader.inReader];
        const Tree before = readTree(m_family, card, a);
        const Tree after = readTree(m_family, card);
        std::string gone = "nothing";
        for (const auto& entry : before)
            if (!after.count(entry.first))
                gone = entry.first;
        std::snprintf(line, sizeof line, "  another program removes %s on token %d\n", gone.c_str(),
                      m_reader.inReader);
        break;
    }
    case Step::eraseStore:
        eraseStore(m_family, *m_reader.tokens[m_reader.inReader]);
        std::snprintf(line, sizeof line, "  another program erases the store of token %d\n", m_reader.inReader);
        break;
    case Step::fault: {
        const auto kind = static_cast<FaultKind>(a % kFaultKinds);
        const unsigned n = 1 + b;
        m_reader.arm(kind, a / kFaultKinds, n, secretOnly);
        std::snprintf(line, sizeof line, "  fault at the %s%u from now: %s (%u)\n",
                      secretOnly ? "secret command " : "command ", n, faultName(kind), a / kFaultKinds);
        break;
    }
    default:
        call(s, slot, a, b);
        return;
    }
    m_history += line;
    if (tracing())
        std::fputs(line, stderr);
}

void Run::call(Step s, int slotIndex, std::uint8_t a, std::uint8_t b)
{
    Slot& slot = m_slots[slotIndex];
    Slot& other = m_slots[slotIndex ^ 1];
    if (!slot.carrier && s != Step::registerCarrier && s != Step::duplicate)
        return;
    if (s == Step::duplicate && !other.carrier)
        return;
    const int reader = m_reader.inReader;
    const bool logout = s == Step::login && (b & 1);
    const bool length = s == Step::read && (b & 1);
    const std::string name = logout ? "LOGOUT" : length ? "LENGTH" : stepName(s);
    // The context that makes the call: CONTEXT_DUP is the other slot's.
    const Slot& caller = s == Step::duplicate ? other : slot;
    const Gone goneBefore = s == Step::registerCarrier ? Gone::no : caller.gone;

    Tree trees[2];
    PinState pins[2];
    std::size_t logStart[2];
    for (int t = 0; t < 2; ++t) {
        trees[t] = readTree(m_family, *m_reader.tokens[t]);
        pins[t] = readPin(m_family, *m_reader.tokens[t]);
        logStart[t] = m_reader.tokens[t]->apduCount();
    }
    m_reader.injected = false;
    m_reader.forgedStatus = false;

    // The target a successful call may change, on its bound token.
    std::set<std::string> targets;
    // A container folder and the folders above it below the carriers' root.
    auto folderChain = [&](int folder) {
        for (const std::string& root : carrierRoots(m_family)) {
            const std::string path = targetPath(m_family, folder, 0, root);
            for (std::size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1))
                targets.insert(path.substr(0, i));
            targets.insert(path);
        }
    };
    auto fileTarget = [&](int folder, unsigned n) {
        for (const std::string& root : carrierRoots(m_family))
            targets.insert(targetPath(m_family, folder, n, root));
    };
    std::string args;
    std::int32_t rc = 0;
    Bytes read;
    std::uint32_t size = 0;
    switch (s) {
    case Step::connect: rc = slot.carrier->connect(&m_reader); break;
    case Step::duplicate: {
        void* copy = nullptr;
        rc = other.carrier->duplicate(copy);
        if (rc == 0) {
            retire(slot);
            slot.carrier = std::make_unique<Carrier>(m_model);
            slot.carrier->setContext(copy);
        }
        args = " of slot " + std::to_string(slotIndex ^ 1);
        break;
    }
    case Step::registerCarrier:
        retire(slot);
        slot.carrier = std::make_unique<Carrier>(m_model);
        rc = slot.carrier->registerCarrier();
        break;
    case Step::login:
        if (logout) {
            rc = slot.carrier->logout();
            break;
        }
        rc = slot.carrier->login(kPins[a % 3]);
        args = std::string(" ") + kPins[a % 3];
        break;
    case Step::folderOpen: {
        const int folder = a % 2;
        rc = slot.carrier->openFolder(m_family.folders[folder], b & 1);
        args = std::string(" ") + m_family.folders[folder] + (b & 1 ? " create" : "");
        folderChain(folder);
        break;
    }
    case Step::open: {
        const unsigned n = 1 + a % 7;
        rc = slot.carrier->openFile(n, b & 1);
        args = " " + std::to_string(n) + (b & 1 ? " create" : "");
        fileTarget(slot.folder, n);
        // A create may make its own folder again, where another program removed it.
        if (b & 1)
            folderChain(slot.folder);
        break;
    }
    case Step::write: {
        Bytes data(1 + a % 96);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(b + i * 7);
        rc = slot.carrier->write(data);
        args = " " + std::to_string(data.size()) + " bytes";
        if (slot.file)
            fileTarget(slot.fileFolder, slot.file);
        break;
    }
    case Step::read:
        if (length) {
            rc = slot.carrier->size(size);
            break;
        }
        rc = slot.carrier->read(read, 1 + a % 96);
        args = " " + std::to_string(1 + a % 96) + " bytes";
        break;
    case Step::unlink: {
        const unsigned n = 1 + a % 7;
        rc = slot.carrier->unlink(n);
        args = " " + std::to_string(n);
        fileTarget(slot.folder, n);
        break;
    }
    case Step::restore: rc = slot.carrier->restore(); break;
    case Step::changePin:
        rc = slot.carrier->changePin(kPins[a % 3]);
        args = std::string(" ") + kPins[a % 3];
        break;
    case Step::sameMedia: rc = slot.carrier->sameMedia(); break;
    default: return;
    }

    char line[200];
    std::snprintf(line, sizeof line, "  slot %d %s%s: %#x", slotIndex, name.c_str(), args.c_str(),
                  static_cast<unsigned>(rc));
    std::string entry = line;
    if (length && rc == 0)
        entry += ", " + std::to_string(size) + " bytes";
    if (s == Step::read && !length && (rc == 0 || rc == kShortRead))
        entry += ", " + std::to_string(read.size()) + " bytes back";
    entry += "\n";
    m_history += entry;
    if (tracing())
        std::fputs(entry.c_str(), stderr);

    Tree afters[2];
    PinState pinsAfter[2];
    for (int t = 0; t < 2; ++t) {
        sim::Card& card = *m_reader.tokens[t];
        const std::string token = "token " + std::to_string(t);
        const Tree& after = afters[t] = readTree(m_family, card);
        pinsAfter[t] = readPin(m_family, card);
        const sim::ApduLog log = card.log().since(logStart[t]);
        card.clearLog();

        // An answer altered on its way may have hidden what the card holds
        // (no MAC guards a directory): the object made then is the altered
        // answer's, not the call's.
        if (!m_reader.injected)
            for (const auto& [k, e] : after)
                if (isSecondObject(k) && !trees[t].count(k))
                    violation(name + " left a second object for " + k.substr(0, k.find('#')) + " on " + token);

        if (rc == 0) {
            std::set<std::string> keys;
            for (const auto& [k, e] : trees[t])
                keys.insert(k);
            for (const auto& [k, e] : after)
                keys.insert(k);
            for (const std::string& k : keys) {
                auto x = trees[t].find(k);
                auto y = after.find(k);
                const bool same = x != trees[t].end() && y != after.end() && x->second == y->second;
                if (same || (x == trees[t].end() && y == after.end()))
                    continue;
                // The PIN's counters and stamps lie outside; a file made or removed there counts.
                if (x != trees[t].end() && y != after.end() && !carriersPart(m_family, k))
                    continue;
                if (targets.count(k) && t == slot.bound)
                    continue;
                violation(name + " returned 0 and " +
                          (x == trees[t].end() ? "created " : y == after.end() ? "removed " : "changed ") + k +
                          " on " + token + ", not its target" + (t == slot.bound ? "" : " (not its bound token)"));
            }
        }

        bool wrongPin = pinsAfter[t].triesLeft < pins[t].triesLeft;
        bool secret = false;
        for (const sim::ApduRecord& r : log.records) {
            if (!r.secret || r.command.size() <= 5)
                continue;
            secret = true;
            if (r.response.size() >= 2 && wrongPinAnswer(m_family, r.sw()))
                wrongPin = true;
        }
        const bool isLogin = s == Step::login && !logout;
        if (wrongPin && !isLogin && !m_reader.injected && !(slot.loggedTo == t && slot.changedElsewhere[t]))
            violation("a wrong-PIN answer of " + token + " to " + name + ", which carried no PIN of the host");
        if (secret && !isLogin && slot.loggedTo != t)
            violation("a secret command reached " + token + " in " + name +
                      (slot.loggedTo < 0 ? " of a context not logged in"
                                         : " of a context logged in to token " + std::to_string(slot.loggedTo)));
        // Only the calls that find the carrier reach a card in the gone state.
        if (goneBefore == Gone::yes && !log.records.empty() && s != Step::connect && s != Step::restore &&
            s != Step::sameMedia) {
            const Bytes& c = log.records.front().command;
            std::snprintf(line, sizeof line, "%02x %02x %02x %02x", c[0], c[1], c[2], c[3]);
            violation(name + " sent " + line + " to " + token +
                      " in the gone state (a call answered 0x3002 and nothing found the carrier since)");
        }
    }

    // What a read gives back is the card's.
    if (s == Step::read && (rc == 0 || (rc == kShortRead && !length)) && !m_reader.injected)
        judgeRead(slot, afters[reader], reader, goneBefore, length ? nullptr : &read, size, rc == 0);

    // In the gone state only the calls that find the carrier, and CONTEXT_DUP
    // (its copy inherits the state), succeed.
    if (rc == 0 && goneBefore == Gone::yes && s != Step::connect && s != Step::restore && s != Step::sameMedia &&
        s != Step::duplicate && s != Step::registerCarrier)
        violation(name + " returned 0 in the gone state (a call answered 0x3002 and nothing found the carrier since)");
    if (rc == kOtherMedia && !m_reader.injected && goneBefore == Gone::no && reader == caller.bound &&
        !caller.boundOnAlteredAnswer)
        violation(name + " answered 0x3002 with its carrier in the reader, found and not seen gone since");

    // The host's view after the call. A failed call told of a refusal that
    // the card never gave leaves this context, too, unaware of the PIN the
    // card now holds.
    for (int t = 0; t < 2; ++t)
        if (pinsAfter[t].held != pins[t].held) {
            other.changedElsewhere[t] = true;
            if (rc != 0 && m_reader.forgedStatus)
                slot.changedElsewhere[t] = true;
        }
    if (rc == kOtherMedia && s != Step::duplicate)
        slot.gone = Gone::yes;
    if (s == Step::restore && rc != 0 && rc != kOtherMedia && slot.gone == Gone::yes)
        slot.gone = Gone::unknown;
    if (rc != 0)
        return;
    switch (s) {
    case Step::connect:
        slot.bound = reader;
        slot.gone = Gone::no;
        slot.boundOnAlteredAnswer = m_reader.injected;
        break;
    case Step::duplicate:
        slot.bound = other.bound;
        slot.loggedTo = other.loggedTo;
        slot.folder = other.folder;
        slot.fileFolder = other.fileFolder;
        slot.file = other.file;
        slot.gone = other.gone;
        slot.boundOnAlteredAnswer = other.boundOnAlteredAnswer;
        slot.changedElsewhere[0] = other.changedElsewhere[0];
        slot.changedElsewhere[1] = other.changedElsewhere[1];
        break;
    case Step::registerCarrier: slot.forget(); break;
    case Step::login:
        if (logout) {
            slot.loggedTo = -1;
            break;
        }
        slot.loggedTo = reader;
        slot.changedElsewhere[reader] = false;
        break;
    case Step::changePin: slot.changedElsewhere[reader] = false; break;
    case Step::folderOpen: slot.folder = a % 2; break;
    case Step::open:
        slot.fileFolder = slot.folder;
        slot.file = 1 + a % 7;
        break;
    case Step::sameMedia: slot.gone = Gone::no; break;
    case Step::restore:
        if (reader == slot.bound)
            slot.gone = Gone::no;
        else if (slot.gone != Gone::no)
            slot.gone = Gone::unknown;
        break;
    default: break;
    }
}

// A READ (data given) or LENGTH that succeeded on token t: the file the
// context opened holds those bytes from its start, or that size. Where a
// fault left two objects for the path, either is the file.
void Run::judgeRead(const Slot& slot, const Tree& tree, int t, Gone gone, const Bytes* data, std::uint32_t size,
                    bool whole)
{
    const std::string what = data ? "READ" : "LENGTH";
    if (gone == Gone::yes)
        violation(what + " returned " + (data ? "bytes" : "a size") +
                  " in the gone state (a call answered 0x3002 and nothing found the carrier since)");
    const std::string token = "token " + std::to_string(t) +
                              (t == slot.bound ? "" : ", swapped in and not seen");
    // With no key file open the file path is empty: it names the master
    // file, which holds no bytes.
    if (!slot.file) {
        if (data || size)
            violation(what + " succeeded on " + token + " with no key file open" +
                      (data ? "" : ", giving " + std::to_string(size)));
        return;
    }
    std::string path;
    bool held = false;
    for (const std::string& root : carrierRoots(m_family)) {
        path = targetPath(m_family, slot.fileFolder, slot.file, root);
        for (std::string key = path; tree.count(key); key += "#") {
            held = true;
            const Entry& e = tree.at(key);
            if (!data ? e.size == size
                      : e.content.size() >= data->size() &&
                            std::equal(data->begin(), data->end(), e.content.begin()))
                return;
        }
    }
    if (!held)
        violation(what + " succeeded, but " + token + " holds no " + path);
    violation(data ? "READ returned " + std::to_string(data->size()) + " bytes" + (whole ? "" : " (short)") +
                         " that are not the start of " + path + " on " + token
                   : "LENGTH returned " + std::to_string(size) + ", not the size of " + path + " on " + token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const Family& family = kFamilies[data[0] % kFamilyCount];
    Run run(family, data[1] & 1);
    run.step(Step::registerCarrier, 0, 0, 0);
    run.step(Step::connect, 0, 0, 0);
    const std::size_t steps = std::min((size - 2) / 3, kMaxSteps);
    for (std::size_t i = 0; i < steps; ++i) {
        const std::uint8_t* p = data + 2 + 3 * i;
        const auto s = static_cast<Step>((p[0] & 0x1F) % static_cast<int>(Step::count));
        run.step(s, (p[0] >> 5) & 1, p[1], p[2], p[0] & 0x40);
    }
    return 0;
}
