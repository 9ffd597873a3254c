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
    m_token.reset();
    m_model.reset();
}

std::unique_ptr<libapdu::IToken> TVikartContext::newToken(const CCryptoProAPDUSender** used) const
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

// ------------------------------------------------------------------ binding

int TVikartContext::bind_with_vika(TSCardInfoConnectCarrier_* record)
{
    // Set once a card in the reader has answered: a binding that fails after
    // that may have met another token, on which the cached PIN must never be
    // tried (a restore would burn one of its tries).
    const CCryptoProAPDUSender* sender = nullptr;
    const int result = guarded([&]() -> int {
        m_transmit = record->transmit;
        m_host = record->host;
        m_token = newToken(&sender);
        m_appletId = 0;

        // Only the card's answer says that it lacks a family or holds no
        // containers in it. A lost answer or a failure of our own says
        // nothing about the card: the binding fails rather than settle on
        // another application than the one the token holds.
        std::vector<unsigned short> candidates;
        for (unsigned short id : kProbeOrder) {
            try {
                m_token->selectApplet(id);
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
                    m_token->selectApplet(id);
                    libapdu::IAppFS* fs = m_token->fs();
                    fs->select(kContainerRoot);
                    if (!fs->list(2).empty())
                        m_appletId = id;
                } catch (const libapdu::IException&) {
                }
            }
            if (m_appletId == 0)
                m_appletId = candidates.front();
        }

        m_token->selectApplet(m_appletId);
        const std::string id = GetVikaStringID(m_token->info()->id(2));
        const aistring carrier(id.c_str(), id.size());
        // Another token: the PIN cached for the previous one must not be
        // tried on it.
        if (!m_id.empty() && m_id != carrier)
            dropPin();
        m_id = carrier;
        m_bound = record->host != nullptr;
        m_carrierGone = false;
        return HOST_OK;
    });
    // The sender lives as long as the token that owns it.
    if (result != HOST_OK && m_token && sender && sender->answered())
        dropPin();
    return result;
}

// ------------------------------------------------------------ the carrier

// The one rule of every call that sends a secret or changes the card:
// - The bound carrier is in the reader. Once a call has seen another token
//   there, no such call sends anything until SAME_MEDIA, RESTORE or CONNECT
//   finds the carrier again; and a secret or a change goes out only right
//   after the token has shown the carrier's identifier, so that no PIN or
//   key file reaches a token swapped in unseen, no PIN is cached from it
//   for the carrier, and none of its files is written or removed.
// - The target is what the context opened. Every call selects its path
//   again; where files are emulated on objects, the facets' write, remove
//   and create check on the card that the object and each folder above it
//   are still the ones that selection found, and refuse with 0x6A82 when
//   they are not. That check is theirs: it is not made twice.
int TVikartContext::carrierGuard(Need need)
{
    if (!m_token)
        return HOST_EXCEPTION;
    if (m_carrierGone)
        return HOST_OTHER_MEDIA;
    if (need == Need::carrierNotGone)
        return HOST_OK;
    return guarded([&]() -> int {
        if (holdsCarrier())
            return HOST_OK;
        carrierSeenGone();
        return HOST_OTHER_MEDIA;
    });
}

void TVikartContext::carrierSeenGone()
{
    m_carrierGone = true;
    dropPin();
}

// -------------------------------------------------------- folders and files

int TVikartContext::open_folder(TReaderInfoFolderOpen_* record)
{
    if (!m_token)
        return HOST_EXCEPTION;
    const bool create = (record->flags[0] & READER_FLAG_CREATE) != 0;
    if (create) {
        if (const int rc = carrierGuard(Need::carrierNotGone))
            return rc;
    }
    int result = guarded([&]() -> int {
        path p = kContainerRoot;
        if (record->name && record->nameGiven)
            p.push_back(Str2DirName(record->name));
        try {
            m_token->fs()->select(p);
        } catch (const CAException& e) {
            if (e.errorCode() != 0x6A82)
                throw;
            if (!create)
                return HOST_FILE_NOT_FOUND;
            if (const int rc = carrierGuard(Need::carrierInReader))
                return rc;
            libapdu::FileCreatePath(libapdu::TokenToAdapter(m_token.get()), p, folderDescription());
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
    if (!m_token)
        return HOST_EXCEPTION;
    const bool create = (record->flags[0] & READER_FLAG_CREATE) != 0;
    if (create) {
        if (const int rc = carrierGuard(Need::carrierNotGone))
            return rc;
    }
    return guarded([&]() -> int {
        const KeyFile& k = kKeyFiles[record->number - 1];
        const std::uint16_t size = creationSize(record->number);
        const unsigned short id = static_cast<unsigned short>(kKeyFileBase | k.number);
        const path p = joined(m_folder, id);
        libapdu::IAppFS* fs = m_token->fs();
        try {
            fs->select(p);
        } catch (const CAException& e) {
            if (e.errorCode() != 0x6A82)
                throw;
            if (!create)
                return HOST_FILE_NOT_FOUND;
            if (const int rc = carrierGuard(Need::carrierInReader))
                return rc;
            libapdu::FileCreatePath(libapdu::TokenToAdapter(m_token.get()), m_folder, folderDescription());
            fs->select(m_folder);
            const unsigned char user = libapdu::PinExtractAccess(m_token->pin()->pathUser());
            libapdu::CFileInfo d;
            d.type = 1;
            d.size = size;
            d.readAccess = k.readProtected ? user : 0;
            d.writeAccess = user;
            fs->create(id, d);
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
    if (!m_token)
        return HOST_EXCEPTION;
    return guarded([&]() -> int {
        const std::uint32_t length = record->length & 0xFFFF;
        const unsigned short offset = static_cast<unsigned short>(record->offset & 0xFFFF);
        bytes buffer(length, 0);
        // Also when the read fails half-way: the pieces read so far are in it.
        BytesWipe wipe(buffer);
        libapdu::IAppFS* fs = m_token->fs();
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
    if (const int rc = carrierGuard(Need::carrierInReader))
        return rc;
    return guarded([&]() -> int {
        const std::uint32_t length = record->length & 0xFFFF;
        const unsigned short offset = static_cast<unsigned short>(record->offset & 0xFFFF);
        const unsigned char* src = static_cast<const unsigned char*>(record->buffer);
        bytes data(src, src + length);
        BytesWipe wipe(data);
        libapdu::IAppFS* fs = m_token->fs();
        fs->select(m_file);
        fs->write(data, offset);
        record->length = 0;
        return HOST_OK;
    });
}

int TVikartContext::get_fsize(TReaderInfoLength_* record)
{
    if (!m_token)
        return HOST_EXCEPTION;
    return guarded([&]() -> int {
        libapdu::IAppFS* fs = m_token->fs();
        fs->select(m_file);
        record->length = fs->info().size;
        return HOST_OK;
    });
}

int TVikartContext::delete_file(TReaderInfoUnlink_* record)
{
    if (!isKeyFile(record->number))
        return HOST_BAD_RECORD;
    if (const int rc = carrierGuard(Need::carrierInReader))
        return rc;
    return guarded([&]() -> int {
        libapdu::IAppFS* fs = m_token->fs();
        fs->select(joined(m_folder, static_cast<unsigned short>(kKeyFileBase | record->number)));
        fs->remove();
        return HOST_OK;
    });
}

// ---------------------------------------------------------------------- PIN

void TVikartContext::selectUserPin()
{
    libapdu::IAppPin* f = m_token->pin();
    f->select(f->pathUser());
}

int TVikartContext::login(TReaderInfoLogin_* record)
{
    if (const int rc = carrierGuard(Need::carrierNotGone))
        return rc;
    return guarded([&]() -> int {
        SecretText pin = record ? SecretText(record->pin) : m_pin;
        libapdu::IAppPin* f = m_token->pin();
        selectUserPin();
        // Checked last, so that the proof follows it directly.
        if (const int rc = carrierGuard(Need::carrierInReader))
            return rc;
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
    if (!m_token)
        return HOST_EXCEPTION;
    return guarded([&]() -> int {
        m_token->pin()->logout();
        dropPin();
        return HOST_OK;
    });
}

int TVikartContext::chng_pin(const char* newPin)
{
    if (!m_carrierGone && (m_pin.empty() || !newPin || !*newPin))
        return HOST_WARNING;
    if (const int rc = carrierGuard(Need::carrierInReader))
        return rc;
    return guarded([&]() -> int {
        SecretText next(newPin);
        libapdu::IAppPin* f = m_token->pin();
        bool known = false;   // the facet knew the user PIN's state before the change
        try {
            selectUserPin();
            known = f->info().state != libapdu::PinInfo::Undetermined;
            WipedString text(next);
            bytes b = libapdu::IConvert::string_to_bytes(text.get(), f->encoding());
            BytesWipe wipe(b);
            f->change(b);
        } catch (const libapdu::IException& e) {
            // The card's refusal: the old PIN stands, unless the facet no
            // longer knows the PIN's state: a write of the change may stand
            // on the card (its answer could not be accepted, or a later one
            // was refused) and was not undone.
            bool lost = true;
            try {
                lost = f->info().state == libapdu::PinInfo::Undetermined;
            } catch (...) {
            }
            if (known && lost)
                dropPin();
            // A change that carries the old PIN (Gost) and is turned down for
            // it: the kept PIN is wrong, and a restore must not offer it. The
            // other families send no old PIN: there the code speaks of the
            // new one, and the old PIN stands.
            if (m_appletId == libapdu::AppletGost && turnsPinDown(e.code()))
                dropPin();
            throw;
        } catch (...) {
            // No answer (a transport failure): whether the card took the new
            // PIN is unknown, so neither is offered unasked again.
            dropPin();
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
    return guarded([&]() -> int {
        if (m_id.empty()) {
            if (!m_token)
                return HOST_EXCEPTION;
            const std::string id = GetVikaStringID(m_token->info()->id(2));
            m_id.assign(id.c_str(), id.size());
        }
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

bool TVikartContext::holdsCarrier()
{
    const std::string now = GetVikaStringID(m_token->info()->id(2));
    return aistring(now.c_str(), now.size()) == m_id;
}

int TVikartContext::is_same_media()
{
    if (!m_bound || !m_token)
        return HOST_EXCEPTION;
    try {
        if (!holdsCarrier()) {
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
    if (!m_token)
        return HOST_EXCEPTION;
    const int rc = guarded([&]() -> int {
        m_token->selectApplet(m_appletId);
        // Once another token was seen no PIN is kept: finding the carrier
        // again is all a restore does then.
        if (m_carrierGone) {
            if (!holdsCarrier())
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
            c->m_token = c->newToken();
            c->m_token->selectApplet(m_appletId);
        }
        copy = c.release();
        return HOST_OK;
    });
}
