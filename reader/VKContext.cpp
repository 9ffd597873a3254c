#include "VKContext.h"

#include "sender.h"
#include "util.h"

#include "libapdu.internal"

#include <algorithm>
#include <cstdio>
#include <cstring>

using libapdu::bytes;
using libapdu::path;

namespace {

const unsigned short kProbeOrder[] = {
    libapdu::AppletDataStore, libapdu::AppletT5,        libapdu::AppletZul,  libapdu::AppletJava,
    libapdu::AppletJoker,     libapdu::AppletIdprotect, libapdu::AppletGost,
};

const path kContainerRoot = {0xE00E, 0x0B00};
constexpr unsigned short kKeyFileBase = 0xF000;

struct KeyFile {
    unsigned char number;
    unsigned short readProtected;
    unsigned int defaultSize;
    const char* registryName;
};

const KeyFile kKeyFiles[7] = {
    {1, 1, 64, "MASKS_KEY_INIT_SIZE"},    {2, 1, 80, "PRIMARY_KEY_INIT_SIZE"},
    {3, 0, 4096, "HEADER_KEY_INIT_SIZE"}, {4, 1, 64, "MASKS2_KEY_INIT_SIZE"},
    {5, 1, 80, "PRIMARY2_KEY_INIT_SIZE"}, {6, 0, 296, "NAME_KEY_INIT_SIZE"},
    {7, 0, 8, "DEFAULT_KC_INIT_SIZE"},
};

bool isKeyFile(std::uint32_t n)
{
    return n >= 1 && n <= 7;
}

libapdu::CFileInfo folderDescription()
{
    libapdu::CFileInfo d;
    d.type = 2;
    return d;
}

// Answers that say the PIN presented is wrong or blocked.
bool turnsPinDown(unsigned int code)
{
    return code == 0x6300 || (code & 0xFFF0) == 0x63C0 || code == 0x6983;
}

// Answers with which the card turns the PIN down, after normalisation.
bool refusesPin(unsigned int code)
{
    return code == 0x6900 || code == 0x6300 || (code & 0xFFF0) == 0x63C0 || code == 0x6983 || code == 0x6982;
}

class BytesWipe {
public:
    explicit BytesWipe(bytes& b) : m_b(b) {}
    ~BytesWipe() { WipeMemory(m_b.data(), m_b.capacity()); }
    BytesWipe(const BytesWipe&) = delete;
    BytesWipe& operator=(const BytesWipe&) = delete;

private:
    bytes& m_b;
};

template <class F>
int guarded(F&& f) noexcept
{
    try {
        return f();
    } catch (const CAException& e) {
        return VIKAERR_TO_SUPERR(static_cast<long>(e.errorCode()));
    } catch (...) {
        return HOST_EXCEPTION;
    }
}

path joined(path p, unsigned short id)
{
    p.push_back(id);
    return p;
}

}  // namespace

unsigned short Str2DirName(const std::string& name)
{
    if (name.size() != 4)
        throw CAException(0x6A82, "../util", __DATE__, __LINE__);
    unsigned short value = 0;
    for (char ch : name) {
        int digit;
        if (ch >= '0' && ch <= '9')
            digit = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            digit = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            digit = ch - 'A' + 10;
        else
            throw CAException(0x6A82, "../util", __DATE__, __LINE__);
        value = static_cast<unsigned short>(value << 4 | digit);
    }
    return value;
}

TVikartContext::TVikartContext(std::unique_ptr<ISCardInfo> model) : m_model(std::move(model)) {}

TVikartContext* TVikartContext::CreateObject(const ISCardInfo& model)
{
    try {
        std::unique_ptr<ISCardInfo> copy = model.Clone();
        if (!copy)
            return nullptr;
        return new TVikartContext(std::move(copy));
    } catch (...) {
        return nullptr;
    }
}

TVikartContext::~TVikartContext()
{
    m_file.clear();
    m_folder.clear();
    m_pin.clear();
    m_card.replace(nullptr, nullptr);
    m_model.reset();
}

std::unique_ptr<libapdu::IToken> TVikartContext::newToken(CCryptoProAPDUSender** used) const
{
    const unsigned char* atr = m_model->GetATR();
    bytes atrBytes(atr, atr + m_model->GetATRSize());
    auto* raw = new CCryptoProAPDUSender(m_transmit, m_host, std::move(atrBytes));
    std::unique_ptr<libapdu::ISender> sender(raw);
    std::unique_ptr<libapdu::IToken> token = libapdu::IToken::create(sender);
    // Only now does the sender live as long as the token: a failed create
    // has freed it.
    if (used)
        *used = raw;
    return token;
}

// ------------------------------------------------------------ the carrier

// The one rule of every call that reaches the card:
// - Once a call has seen another token in the reader, no call sends
//   anything until SAME_MEDIA, RESTORE or CONNECT finds the carrier again
//   (0x3002); a duplicate made then inherits that state.
// - A secret or a change goes out only after the token has shown the
//   carrier's identifier in the same call, checked by the sender before the
//   call's first command: no PIN or key file reaches a token swapped in
//   unseen, no PIN is cached from it for the carrier, and none of its files
//   is written or removed. A call that sends nothing reads nothing.
// - The target is what the context opened. Every call selects its path
//   again; where files are emulated on objects, the facets' write, remove
//   and create check on the card that the object and each folder above it
//   are still the ones that selection found, and refuse with 0x6A82 when
//   they are not. That check is theirs: it is not made twice.
// Reads do not read the identifier: after a swap no call saw, they return
// what the token in the reader holds.
TVikartContext::Grant::Grant(TVikartContext& context, Need need) : m_context(context)
{
    if (!context.m_card.made()) {
        m_refusal = HOST_EXCEPTION;
        return;
    }
    if (need != Need::findsCarrier && context.m_carrierGone) {
        m_refusal = HOST_OTHER_MEDIA;
        return;
    }
    m_token = context.m_card.m_token.get();
    m_sender = context.m_card.m_sender;
    if (need == Need::secretOrChange) {
        m_sender->arm([this] { check(); });
        m_armed = true;
    }
}

TVikartContext::Grant::~Grant()
{
    if (m_armed)
        m_sender->disarm();
}

void TVikartContext::Grant::check()
{
    if (holdsCarrier())
        return;
    m_metOther = true;
    m_context.carrierSeenGone();
    throw CAException(0x6F00, "../VKContext", __DATE__, __LINE__);
}

void TVikartContext::Grant::showCarrier()
{
    m_sender->runCheck();
}

bool TVikartContext::Grant::holdsCarrier()
{
    const std::string now = GetVikaStringID(m_token->info()->id(2));
    return aistring(now.c_str(), now.size()) == m_context.m_id;
}

bool TVikartContext::Grant::cardTurnedPinDown() const
{
    const auto* token = dynamic_cast<const libapdu::CToken*>(m_token);
    if (!token)
        return false;
    for (const bytes& status : m_sender->statuses())
        if (turnsPinDown(token->answerCode(status)))
            return true;
    return false;
}

template <class F>
int TVikartContext::Grant::run(F&& f)
{
    if (m_refusal)
        return m_refusal;
    const int rc = guarded([&]() -> int { return f(*m_token); });
    return m_metOther ? HOST_OTHER_MEDIA : rc;
}

void TVikartContext::carrierSeenGone()
{
    m_carrierGone = true;
    dropPin();
}

// ------------------------------------------------------------------ binding

int TVikartContext::bind_with_vika(TSCardInfoConnectCarrier_* record)
{
    // Set once a card in the reader has answered: a binding that fails after
    // that may have met another token, on which the cached PIN must never be
    // tried (a restore would burn one of its tries).
    CCryptoProAPDUSender* sender = nullptr;
    const int result = guarded([&]() -> int {
        m_transmit = record->transmit;
        m_host = record->host;
        std::unique_ptr<libapdu::IToken> token = newToken(&sender);
        m_card.replace(std::move(token), sender);
        m_appletId = 0;
        return reach(Need::findsCarrier).run([&](libapdu::IToken& t) -> int {
            // Only the card's answer says that it lacks a family or holds
            // no containers in it. A lost answer or a failure of our own
            // says nothing about the card: the binding fails rather than
            // settle on another application than the one the token holds.
            std::vector<unsigned short> candidates;
            for (unsigned short id : kProbeOrder) {
                try {
                    t.selectApplet(id);
                    candidates.push_back(id);
                } catch (const libapdu::IException&) {
                }
            }
            if (candidates.empty())
                throw CAException(0xFFFF, "../VKContext", __DATE__, __LINE__);

            if (candidates.size() == 1) {
                m_appletId = candidates.front();
            } else {
                for (unsigned short id : candidates) {
                    try {
                        t.selectApplet(id);
                        libapdu::IAppFS* fs = t.fs();
                        fs->select(kContainerRoot);
                        if (!fs->list(2).empty())
                            m_appletId = id;
                    } catch (const libapdu::IException&) {
                    }
                }
                if (m_appletId == 0)
                    m_appletId = candidates.front();
            }

            t.selectApplet(m_appletId);
            const std::string id = GetVikaStringID(t.info()->id(2));
            const aistring carrier(id.c_str(), id.size());
            // Another token: the PIN cached for the previous one must not
            // be tried on it.
            if (!m_id.empty() && m_id != carrier)
                dropPin();
            m_id = carrier;
            m_bound = record->host != nullptr;
            m_carrierGone = false;
            return HOST_OK;
        });
    });
    // The sender lives as long as the token that owns it.
    if (result != HOST_OK && m_card.made() && sender && sender->answered())
        dropPin();
    return result;
}

// -------------------------------------------------------- folders and files

int TVikartContext::open_folder(TReaderInfoFolderOpen_* record)
{
    const bool create = (record->flags[0] & READER_FLAG_CREATE) != 0;
    int result = reach(Need::reachesCard).run([&](libapdu::IToken& t) -> int {
        path p = kContainerRoot;
        if (record->name && record->nameGiven)
            p.push_back(Str2DirName(record->name));
        try {
            t.fs()->select(p);
        } catch (const CAException& e) {
            if (e.errorCode() != 0x6A82)
                throw;
            if (!create)
                return HOST_FILE_NOT_FOUND;
            // Where folders are only the paths of their files, nothing goes
            // out, and the carrier is not asked for.
            const int rc = reach(Need::secretOrChange).run([&](libapdu::IToken& c) -> int {
                libapdu::FileCreatePath(libapdu::TokenToAdapter(&c), p, folderDescription());
                return HOST_OK;
            });
            if (rc != HOST_OK)
                return rc;
        }
        m_folder = p;
        return HOST_OK;
    });
    if (result == HOST_FILE_NOT_FOUND && !create)
        result = HOST_FOLDER_NOT_FOUND;
    return result;
}

int TVikartContext::close_folder()
{
    m_folder.clear();
    return HOST_OK;
}

std::uint16_t TVikartContext::creationSize(unsigned number) const
{
    const KeyFile& k = kKeyFiles[number - 1];
    const aistring model = m_model->GetIDName();
    std::string key = "\\config\\KeyCarriers\\";
    key.append(model.data(), model.size());
    key += "\\Default\\";
    key += k.registryName;
    long value = 0;
    support_registry_get_long(key.c_str(), &value);
    return static_cast<std::uint16_t>(value != 0 ? static_cast<unsigned long>(value) : k.defaultSize);
}

int TVikartContext::open_file(TReaderInfoOpen_* record)
{
    if (!isKeyFile(record->number))
        return HOST_BAD_RECORD;
    const bool create = (record->flags[0] & READER_FLAG_CREATE) != 0;
    return reach(Need::reachesCard).run([&](libapdu::IToken& t) -> int {
        const KeyFile& k = kKeyFiles[record->number - 1];
        const std::uint16_t size = creationSize(record->number);
        const unsigned short id = static_cast<unsigned short>(kKeyFileBase | k.number);
        const path p = joined(m_folder, id);
        try {
            t.fs()->select(p);
        } catch (const CAException& e) {
            if (e.errorCode() != 0x6A82)
                throw;
            if (!create)
                return HOST_FILE_NOT_FOUND;
            const int rc = reach(Need::secretOrChange).run([&](libapdu::IToken& c) -> int {
                libapdu::FileCreatePath(libapdu::TokenToAdapter(&c), m_folder, folderDescription());
                libapdu::IAppFS* fs = c.fs();
                fs->select(m_folder);
                const unsigned char user = libapdu::PinExtractAccess(c.pin()->pathUser());
                libapdu::CFileInfo d;
                d.type = 1;
                d.size = size;
                d.readAccess = k.readProtected ? user : 0;
                d.writeAccess = user;
                fs->create(id, d);
                return HOST_OK;
            });
            if (rc != HOST_OK)
                return rc;
        }
        m_file = p;
        return HOST_OK;
    });
}

int TVikartContext::close_file()
{
    m_file.clear();
    return HOST_OK;
}

int TVikartContext::read_file(TReaderInfoRead_* record)
{
    return reach(Need::reachesCard).run([&](libapdu::IToken& t) -> int {
        const std::uint32_t length = record->length & 0xFFFF;
        const unsigned short offset = static_cast<unsigned short>(record->offset & 0xFFFF);
        bytes buffer(length, 0);
        // Also when the read fails half-way: the pieces read so far are in it.
        BytesWipe wipe(buffer);
        libapdu::IAppFS* fs = t.fs();
        fs->select(m_file);
        fs->read(buffer, offset);
        const std::size_t got = std::min<std::size_t>(buffer.size(), length);
        if (got != 0)
            std::memcpy(record->buffer, buffer.data(), got);
        record->length = static_cast<std::uint32_t>(length - got);
        return got == length ? HOST_OK : HOST_SHORT_READ;
    });
}

int TVikartContext::write_file(TReaderInfoWrite_* record)
{
    return reach(Need::secretOrChange).run([&](libapdu::IToken& t) -> int {
        const std::uint32_t length = record->length & 0xFFFF;
        const unsigned short offset = static_cast<unsigned short>(record->offset & 0xFFFF);
        const unsigned char* src = static_cast<const unsigned char*>(record->buffer);
        bytes data(src, src + length);
        BytesWipe wipe(data);
        libapdu::IAppFS* fs = t.fs();
        fs->select(m_file);
        fs->write(data, offset);
        record->length = 0;
        return HOST_OK;
    });
}

int TVikartContext::get_fsize(TReaderInfoLength_* record)
{
    return reach(Need::reachesCard).run([&](libapdu::IToken& t) -> int {
        libapdu::IAppFS* fs = t.fs();
        fs->select(m_file);
        record->length = fs->info().size;
        return HOST_OK;
    });
}

int TVikartContext::delete_file(TReaderInfoUnlink_* record)
{
    if (!isKeyFile(record->number))
        return HOST_BAD_RECORD;
    return reach(Need::secretOrChange).run([&](libapdu::IToken& t) -> int {
        libapdu::IAppFS* fs = t.fs();
        fs->select(joined(m_folder, static_cast<unsigned short>(kKeyFileBase | record->number)));
        fs->remove();
        return HOST_OK;
    });
}

// ---------------------------------------------------------------------- PIN

namespace {

void selectUserPin(libapdu::IAppPin* f)
{
    f->select(f->pathUser());
}

}  // namespace

int TVikartContext::login(TReaderInfoLogin_* record)
{
    Grant g = reach(Need::secretOrChange);
    return g.run([&](libapdu::IToken& t) -> int {
        SecretText pin = record ? SecretText(record->pin) : m_pin;
        libapdu::IAppPin* f = t.pin();
        g.showCarrier();
        selectUserPin(f);
        try {
            WipedString text(pin);
            bytes b = libapdu::IConvert::string_to_bytes(text.get(), f->encoding());
            BytesWipe wipe(b);
            f->login(b);
        } catch (const CAException& e) {
            const libapdu::PinInfo info = f->info();
            if (record)
                record->triesLeft = info.triesLeft;
            // A PIN the card turned down is never offered again unasked.
            if (dynamic_cast<const libapdu::IException*>(&e) && refusesPin(e.errorCode()))
                dropPin();
            if (e.errorCode() == 0x6900)
                return HOST_NO_PASSWORD;
            throw;
        }
        m_pin = pin;
        const libapdu::PinInfo info = f->info();
        if (record)
            record->triesLeft = info.triesLeft;
        return HOST_OK;
    });
}

int TVikartContext::logout()
{
    return reach(Need::reachesCard).run([&](libapdu::IToken& t) -> int {
        t.pin()->logout();
        dropPin();
        return HOST_OK;
    });
}

void TVikartContext::pinAfterFailedChange(const CAException* refusal, bool known, bool lost, bool wrongPin)
{
    // No answer (a transport failure), or one the library could not accept:
    // whether the card took the new PIN is unknown, so neither is offered
    // unasked again.
    const auto* answer = dynamic_cast<const libapdu::IException*>(refusal);
    if (!answer) {
        dropPin();
        return;
    }
    // The facet no longer knows the PIN's state: a write of the change may
    // stand on the card (its answer could not be accepted, or a later one
    // was refused) and was not undone.
    if (known && lost) {
        dropPin();
        return;
    }
    // The card answered "wrong PIN" or "blocked": it turned down what carried
    // the kept PIN or a key derived from it (the old PIN in a Gost change, a
    // login or secure messaging keyed from it); a restore must not offer it.
    // A new PIN is never verified: a refusal of it keeps the old one.
    if (wrongPin)
        dropPin();
}

int TVikartContext::chng_pin(const char* newPin)
{
    Grant g = reach(Need::secretOrChange);
    // Gone, it answers as every call then; else nothing to change with is
    // nothing sent.
    if (g.refusal() == HOST_OTHER_MEDIA)
        return HOST_OTHER_MEDIA;
    if (m_pin.empty() || !newPin || !*newPin)
        return HOST_WARNING;
    return g.run([&](libapdu::IToken& t) -> int {
        SecretText next(newPin);
        libapdu::IAppPin* f = t.pin();
        g.showCarrier();
        bool known = false;   // the facet knew the user PIN's state before the change
        try {
            selectUserPin(f);
            known = f->info().state != libapdu::PinInfo::Undetermined;
            WipedString text(next);
            bytes b = libapdu::IConvert::string_to_bytes(text.get(), f->encoding());
            BytesWipe wipe(b);
            f->change(b);
        } catch (const CAException& e) {
            bool lost = true;
            try {
                lost = f->info().state == libapdu::PinInfo::Undetermined;
            } catch (...) {
            }
            pinAfterFailedChange(&e, known, lost, g.cardTurnedPinDown());
            throw;
        } catch (...) {
            pinAfterFailedChange(nullptr, known, true, g.cardTurnedPinDown());
            throw;
        }
        m_pin.swap(next);
        return HOST_OK;
    });
}

int TVikartContext::get_password_info(TReaderInfoPasswdInfo_* record)
{
    record->longest = 64;
    record->shortest = 4;
    return HOST_OK;
}

// ------------------------------------------------------------ carrier name

std::string TVikartContext::GetVikaStringID(const bytes& id)
{
    std::string out;
    char hex[3];
    for (unsigned char b : id) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

int TVikartContext::GetUniID(aistring& out)
{
    if (m_id.empty()) {
        const int rc = reach(Need::reachesCard).run([&](libapdu::IToken& t) -> int {
            const std::string id = GetVikaStringID(t.info()->id(2));
            m_id.assign(id.c_str(), id.size());
            return HOST_OK;
        });
        if (rc != HOST_OK)
            return rc;
    }
    return guarded([&]() -> int {
        out = m_id;
        return HOST_OK;
    });
}

int TVikartContext::form_vika_id(std::string& out)
{
    aistring id;
    const int rc = GetUniID(id);
    if (rc != HOST_OK)
        return rc;
    return guarded([&]() -> int {
        const aistring prefix = m_model->GetIDPrefix();
        std::string name;
        for (char c : prefix)
            name += ascii_upper(c);
        name += '_';
        name.append(id.data(), id.size());
        out.swap(name);
        return HOST_OK;
    });
}

int TVikartContext::get_vikaid_len(std::uint32_t& length)
{
    std::string name;
    const int rc = form_vika_id(name);
    if (rc == HOST_OK)
        length = static_cast<std::uint32_t>(name.size());
    return rc;
}

int TVikartContext::is_same_media()
{
    if (!m_bound)
        return HOST_EXCEPTION;
    Grant g = reach(Need::findsCarrier);
    if (!g)
        return g.refusal();
    try {
        if (!g.holdsCarrier()) {
            carrierSeenGone();
            return HOST_OTHER_MEDIA;
        }
    } catch (...) {
        return HOST_MEDIA_CHECK_FAILED;
    }
    m_carrierGone = false;
    return HOST_OK;
}

int TVikartContext::restore()
{
    Grant g = reach(Need::findsCarrier);
    const int rc = g.run([&](libapdu::IToken& t) -> int {
        t.selectApplet(m_appletId);
        // Once another token was seen no PIN is kept: finding the carrier
        // again is all a restore does then.
        if (m_carrierGone) {
            if (!g.holdsCarrier())
                return HOST_OTHER_MEDIA;
            m_carrierGone = false;
        }
        return HOST_OK;
    });
    if (rc != HOST_OK || m_pin.empty())
        return rc;
    // A re-plugged card has lost its selection, so the host's media test
    // cannot tell whether it is still ours: the login's guard reads the
    // identifier before the cached PIN goes out.
    return login(nullptr);
}

int TVikartContext::duplicate(TVikartContext*& copy)
{
    return guarded([&]() -> int {
        std::unique_ptr<TVikartContext> c(CreateObject(*m_model));
        if (!c)
            return HOST_EXCEPTION;
        c->m_bound = m_bound;
        c->m_folder = m_folder;
        c->m_file = m_file;
        c->m_pin = m_pin;
        c->m_id = m_id;
        c->m_transmit = m_transmit;
        c->m_host = m_host;
        c->m_appletId = m_appletId;
        c->m_carrierGone = m_carrierGone;
        if (m_bound) {
            CCryptoProAPDUSender* sender = nullptr;
            std::unique_ptr<libapdu::IToken> token = c->newToken(&sender);
            c->m_card.replace(std::move(token), sender);
            // Gone, the copy sends nothing either.
            const int rc = c->reach(Need::reachesCard).run([&](libapdu::IToken& t) -> int {
                t.selectApplet(m_appletId);
                return HOST_OK;
            });
            if (rc != HOST_OK && rc != HOST_OTHER_MEDIA)
                return rc;
        }
        copy = c.release();
        return HOST_OK;
    });
}
