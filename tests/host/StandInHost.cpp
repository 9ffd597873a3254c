#include "StandInHost.h"

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>

namespace standin {

namespace {

// One registry per host thread: each thread drives its own carriers, and
// the plug-in asks on the thread that called it. No lock between threads, so
// the stand-in adds no ordering that could hide a race in the plug-in.
struct ThreadRegistry {
    // Path to value, as stored by Registry::set; a later set of the same path overwrites it.
    std::map<std::string, long> values;
    // Every path the plug-in asked for on this thread, misses included, in order; a null path is
    // recorded as the empty string.
    std::vector<std::string> lookups;
};

ThreadRegistry& registry()
{
    // Built on first use on each thread and kept until that thread exits, so values survive across
    // Carrier objects.
    thread_local ThreadRegistry r;
    return r;
}

// Deleter of Carrier's host record, matching the plain new in Carrier's constructor.
void freeHost(TSupSysEContext_* h)
{
    delete h;
}

}  // namespace

Channel::~Channel() = default;

Bytes wireApdu(const TSCardInfoAPDU_& apdu)
{
    Bytes w{apdu.cla, apdu.ins, apdu.p1, apdu.p2};
    // Only Lc selects the extended form: Lc 300 goes as 00 01 2C, while Lc 0 with an expected 1000
    // stays short and sends 00.
    const bool extended = apdu.lc > 255;
    if (apdu.lc > 0) {
        if (extended) {
            w.push_back(0);
            w.push_back(static_cast<std::uint8_t>(apdu.lc >> 8));
        }
        w.push_back(static_cast<std::uint8_t>(apdu.lc));
        w.insert(w.end(), apdu.data, apdu.data + apdu.lc);
    }
    if (apdu.le > 0) {
        if (extended) {
            // Two-byte Le cannot hold 65536 or more, so those go as 00 00.
            const std::uint32_t le = apdu.le >= 65536 ? 0 : apdu.le;
            w.push_back(static_cast<std::uint8_t>(le >> 8));
            w.push_back(static_cast<std::uint8_t>(le));
        } else {
            w.push_back(apdu.le >= 256 ? 0 : static_cast<std::uint8_t>(apdu.le));
        }
    }
    return w;
}

std::uint32_t hostTransmit(TSupSysEContext_* host, TSCardInfoAPDU_* apdu)
{
    // A record that claims data but has no data pointer is refused before any byte is built or
    // sent.
    if (!host || !host->channel || !apdu || (apdu->lc > 0 && !apdu->data))
        return kInvalidParameter;
    // The host's copies of a command and its answer carry key-file content
    // too: wiped, so that a watch of freed memory sees only the plug-in's.
    struct Wiped {
        Bytes b;
        ~Wiped()
        {
            // Wipes the whole capacity, not just size, so bytes left behind by earlier growth are
            // cleared too.
            if (b.capacity() != 0)
                explicit_bzero(b.data(), b.capacity());
        }
    } command{wireApdu(*apdu)}, answerCopy;
    Bytes& answer = answerCopy.b;
    const std::uint32_t rc = host->channel->transmit(command.b, answer);
    if (rc != 0)
        return rc;
    // An answer too short to carry SW1 SW2 counts as no exchange at all.
    if (answer.size() < 2)
        return kNotTransacted;
    // An answer of 10 bytes gives n = 8 data bytes, with SW1 at index 8 and SW2 at index 9.
    const std::size_t n = answer.size() - 2;
    // On entry le is the room in response; on success it is overwritten with the count actually
    // copied.
    if (n > apdu->le || (n > 0 && !apdu->response))
        return kInsufficientBuffer;
    if (n > 0)
        std::memcpy(apdu->response, answer.data(), n);
    apdu->le = static_cast<std::uint32_t>(n);
    apdu->sw1 = answer[n];
    apdu->sw2 = answer[n + 1];
    return 0;
}

void Registry::set(const std::string& path, long value)
{
    registry().values[path] = value;
}

void Registry::clear()
{
    registry().values.clear();
    registry().lookups.clear();
}

std::vector<std::string> Registry::lookups()
{
    return registry().lookups;
}

const std::vector<std::string>& Plugin::mediaFunctions()
{
    // Plugin's constructor resolves every name in this list, so a loaded plug-in has a model for
    // each one.
    static const std::vector<std::string> names = {
        "vikart_t5_media_get_handle",      "vikart_zul16_media_get_handle",  "vikart_zul32_media_get_handle",
        "vikart_zul_k461_media_get_handle", "vikart_zul_k461b_media_get_handle", "vikart_java_10_media_get_handle",
        "vikart_java_10b_media_get_handle", "athena_idprotect_media_get_handle", "morvela_media_get_handle",
        "morvela_mx_media_get_handle",
    };
    return names;
}

Plugin::Plugin(const std::string& file)
{
    // RTLD_NOW makes any symbol the plug-in cannot resolve fail here, inside dlopen, rather than
    // at a later call.
    m_lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_lib)
        throw std::runtime_error(std::string("dlopen: ") + dlerror());
    for (const std::string& name : mediaFunctions()) {
        auto get = reinterpret_cast<TSupSysMediaGetHandle>(dlsym(m_lib, name.c_str()));
        if (!get)
            throw std::runtime_error("missing media-handle function " + name);
        Model m;
        m.function = name;
        m.handle = get();
        // The size check rejects a handle whose struct layout differs from the host's.
        if (!m.handle || m.handle->size != sizeof(TSupSysHandle_) || !m.handle->table)
            throw std::runtime_error("bad media handle from " + name);
        for (std::uint32_t i = 0; i < m.handle->count; ++i) {
            const TSupSysFunctionTableItem_& item = m.handle->table[i];
            if (!item.fun)
                throw std::runtime_error("null handler in the table of " + name);
            // When a code appears twice, the later entry wins.
            m.table[item.code] = item.fun;
        }
        // The table must hold count + 1 entries, the last one all zero.
        const TSupSysFunctionTableItem_& end = m.handle->table[m.handle->count];
        if (end.code != 0 || end.fun != nullptr)
            throw std::runtime_error("table of " + name + " is not terminated");
        m_models[name] = m;
    }
}

Plugin::~Plugin()
{
    if (m_lib)
        dlclose(m_lib);
}

const Model& Plugin::model(const std::string& function) const
{
    return m_models.at(function);
}

void* Plugin::symbol(const char* name) const
{
    return dlsym(m_lib, name);
}

// m_model is a reference, so the Plugin that owns the Model must outlive the Carrier.
Carrier::Carrier(const Model& model) : m_model(model), m_host(new TSupSysEContext_, freeHost) {}

Carrier::~Carrier()
{
    if (m_context)
        freeContext(m_context);
}

std::int32_t Carrier::call(std::uint32_t code, void* record) const
{
    return call(code, m_context, record);
}

std::int32_t Carrier::call(std::uint32_t code, void* context, void* record) const
{
    auto it = m_model.table.find(code);
    // An unknown code is a test error and throws rather than returning a result.
    if (it == m_model.table.end())
        throw std::logic_error("function code not in the table");
    return it->second(context, record);
}

std::int32_t Carrier::registerCarrier()
{
    TSupSysInfoRegister_ r{};
    r.size = sizeof r;
    const std::int32_t rc = call(SUPSYS_FUN_REGISTER, nullptr, &r);
    // The context is kept only on success; otherwise it stays null.
    if (rc == 0)
        m_context = r.context;
    return rc;
}

std::int32_t Carrier::unregister()
{
    TSupSysInfoUnregister_ r{};
    r.size = sizeof r;
    const std::int32_t rc = call(SUPSYS_FUN_UNREGISTER, &r);
    if (rc == 0)
        m_context = nullptr;
    return rc;
}

std::int32_t Carrier::connect(Channel* channel)
{
    // The channel is not owned and must stay alive for as long as the plug-in may transmit.
    m_host->channel = channel;
    TSCardInfoConnectCarrier_ r{};
    r.size = sizeof r;
    r.host = m_host.get();
    r.transmit = hostTransmit;
    return call(READER_FUN_CONNECT_CARRIER, &r);
}

std::int32_t Carrier::uniqueName(std::string& name)
{
    TReaderInfoUniqueGet_ q{};
    q.size = sizeof q;
    // The first call carries no buffer and only learns the length; the second call fills the
    // buffer.
    std::int32_t rc = call(READER_FUN_UNIQUE_GET, &q);
    if (rc != 0)
        return rc;
    // The queried length, in a buffer that also holds the terminator.
    std::vector<char> buffer(q.length + 1, '\x7F');
    TReaderInfoUniqueGet_ r{};
    r.size = sizeof r;
    r.length = q.length;
    r.buffer = buffer.data();
    rc = call(READER_FUN_UNIQUE_GET, &r);
    if (rc == 0)
        name.assign(buffer.data());
    return rc;
}

std::int32_t Carrier::openFolder(const char* name, bool create)
{
    // The flags are a one-byte bit set, and flagBits states its width.
    const std::uint8_t flags[1] = {static_cast<std::uint8_t>(create ? READER_FLAG_CREATE : 0)};
    TReaderInfoFolderOpen_ r{};
    r.size = sizeof r;
    r.nameGiven = name ? 1 : 0;
    r.name = name;
    r.flagBits = 8;
    r.flags = flags;
    return call(READER_FUN_FOLDER_OPEN, &r);
}

std::int32_t Carrier::openFile(std::uint32_t number, bool create)
{
    const std::uint8_t flags[1] = {static_cast<std::uint8_t>(create ? READER_FLAG_CREATE : 0)};
    TReaderInfoOpen_ r{};
    r.size = sizeof r;
    r.flagBits = 8;
    r.flags = flags;
    r.number = number;
    return call(READER_FUN_OPEN, &r);
}

std::int32_t Carrier::write(const Bytes& data, std::uint32_t offset)
{
    TReaderInfoWrite_ r{};
    r.size = sizeof r;
    r.offset = offset;
    r.length = static_cast<std::uint32_t>(data.size());
    r.buffer = data.data();
    return call(READER_FUN_WRITE, &r);
}

std::int32_t Carrier::read(Bytes& data, std::uint32_t length, std::uint32_t offset)
{
    data.assign(length, 0);
    TReaderInfoRead_ r{};
    r.size = sizeof r;
    r.offset = offset;
    r.length = length;
    r.buffer = data.data();
    const std::int32_t rc = call(READER_FUN_READ, &r);
    // After the call r.length counts the bytes not read: asked 10, left 3, gives 7 bytes kept.
    data.resize(length - std::min(r.length, length));
    return rc;
}

std::int32_t Carrier::size(std::uint32_t& length)
{
    TReaderInfoLength_ r{};
    r.size = sizeof r;
    const std::int32_t rc = call(READER_FUN_LENGTH, &r);
    if (rc == 0)
        length = r.length;
    return rc;
}

std::int32_t Carrier::chsize(std::uint32_t& length)
{
    TReaderInfoLength_ r{};
    r.size = sizeof r;
    r.length = length;
    const std::int32_t rc = call(READER_FUN_CHSIZE, &r);
    // Copied back even on failure, so the caller sees whatever the handler left there.
    length = r.length;
    return rc;
}

std::int32_t Carrier::unlink(std::uint32_t number)
{
    TReaderInfoUnlink_ r{};
    r.size = sizeof r;
    r.number = number;
    return call(READER_FUN_UNLINK, &r);
}

std::int32_t Carrier::closeFile()
{
    TSupSysInfo_ r{sizeof(TSupSysInfo_)};
    return call(READER_FUN_CLOSE, &r);
}

std::int32_t Carrier::closeFolder()
{
    TSupSysInfo_ r{sizeof(TSupSysInfo_)};
    return call(READER_FUN_FOLDER_CLOSE, &r);
}

std::int32_t Carrier::login(const char* pin, std::uint32_t* triesLeft)
{
    TReaderInfoLogin_ r{};
    r.size = sizeof r;
    r.pinGiven = pin ? 1 : 0;
    r.pin = pin;
    // Preset to 0xDEAD, which reaches *triesLeft unchanged when the handler leaves the field
    // alone.
    r.triesLeft = 0xDEAD;
    const std::int32_t rc = call(READER_FUN_LOGIN, &r);
    if (triesLeft)
        *triesLeft = r.triesLeft;
    return rc;
}

std::int32_t Carrier::logout()
{
    TSupSysInfo_ r{sizeof(TSupSysInfo_)};
    return call(READER_FUN_LOGOUT, &r);
}

std::int32_t Carrier::changePin(const char* pin)
{
    TReaderInfoPasswdChange_ r{};
    r.size = sizeof r;
    r.pinGiven = pin ? 1 : 0;
    r.pin = pin;
    return call(READER_FUN_PASSWD_CHANGE, &r);
}

std::int32_t Carrier::restore()
{
    TSupSysInfo_ r{sizeof(TSupSysInfo_)};
    return call(READER_FUN_RESTORE_CONTEXT, &r);
}

std::int32_t Carrier::sameMedia()
{
    TReaderInfoSameMedia_ r{};
    r.size = sizeof r;
    return call(READER_FUN_SAME_MEDIA, &r);
}

std::int32_t Carrier::duplicate(void*& copy)
{
    TSupSysInfoContextDup_ r{};
    r.size = sizeof r;
    // m_context is untouched; the caller owns the copy and releases it through freeContext.
    const std::int32_t rc = call(SUPSYS_FUN_CONTEXT_DUP, &r);
    if (rc == 0)
        copy = r.context;
    return rc;
}

std::int32_t Carrier::freeContext(void* context)
{
    TSupSysInfo_ r{sizeof(TSupSysInfo_)};
    const std::int32_t rc = call(SUPSYS_FUN_CONTEXT_FREE, context, &r);
    // m_context is cleared even when the handler fails, so the destructor never frees it a second
    // time.
    if (context == m_context)
        m_context = nullptr;
    return rc;
}

}  // namespace standin

// The host's registry, reached by the plug-in as an undefined symbol.
extern "C" __attribute__((visibility("default"))) std::int32_t support_registry_get_long(const char* path,
                                                                                      long* value)
{
    standin::ThreadRegistry& r = standin::registry();
    r.lookups.push_back(path ? path : "");
    auto it = r.values.find(path ? path : "");
    // An unset path returns 1 and leaves *value as it was; 0 means the value was found.
    if (it == r.values.end())
        return 1;
    *value = it->second;
    return 0;
}
