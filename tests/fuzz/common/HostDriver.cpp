/*
 * Drives a plug-in model's handler table from a byte script. runHostScript picks a model, sets the
 * registry value and registers a carrier through a Session, then decodes up to 48 calls until the
 * script runs out; the Session unregisters when it goes out of scope. Session maps each function
 * code to its handler, fills the host record from the script and, by the shape byte, shortens its
 * size, drops the record or drops the context before calling. runBindScript runs a fixed connect,
 * two unique-name requests and a same-media check instead of decoding calls.
 */
#include "HostDriver.h"

#include "handlers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace fuzz {

long registryValue = 0;

namespace {

// At most this many calls run per script; any script bytes after the 48th call are not read.
constexpr unsigned kMaxCalls = 48;

// MORVELA_FUZZ_TRACE=1 prints every handler call and its result, to see
// how far an input gets.
bool tracing()
{
    // Read once per process; the variable only has to exist, so even MORVELA_FUZZ_TRACE=0 turns
    // tracing on.
    static const bool on = std::getenv("MORVELA_FUZZ_TRACE") != nullptr;
    return on;
}

// The order here is the model numbering of the script, e.g. model byte 13 picks index 3, the
// zul_k461 handle.
TSupSysMediaGetHandle const kHandles[] = {
    vikart_t5_media_get_handle,       vikart_zul16_media_get_handle,   vikart_zul32_media_get_handle,
    vikart_zul_k461_media_get_handle, vikart_zul_k461b_media_get_handle, vikart_java_10_media_get_handle,
    vikart_java_10b_media_get_handle, athena_idprotect_media_get_handle, morvela_media_get_handle,
    morvela_mx_media_get_handle,
};

// The callback handed to forwarded calls answers the argument's low byte, e.g. 0x1234 gives 0x34.
std::int32_t hostCallback(void*, std::uint32_t argument)
{
    return static_cast<std::int32_t>(argument & 0xFF);
}

// Shape byte: 0 the record's size one short, 1 no record, 2 no context,
// anything else a sound call.
enum Shape { Short, NoRecord, NoContext, Sound };

// Only bytes 0, 1 and 2 pick a faulty shape; e.g. byte 200 is Sound.
Shape shapeOf(std::uint8_t b)
{
    return b < 3 ? static_cast<Shape>(b) : Sound;
}

class Session {
public:
    // The table is keyed by code, so a later entry with a repeated code replaces the earlier one.
    Session(const TSupSysHandle_* handle, TSCardTransmitFun transmit, TSupSysEContext_* host)
        : m_transmit(transmit), m_host(host)
    {
        for (std::uint32_t i = 0; i < handle->count; ++i)
            m_table[handle->table[i].code] = handle->table[i].fun;
    }

    ~Session()
    {
        // Only a registration that produced a context is undone, and always with a full-size
        // record.
        if (m_context) {
            TSupSysInfoUnregister_ r{};
            r.size = sizeof r;
            fun(SUPSYS_FUN_UNREGISTER)(m_context, &r);
        }
    }

    bool registerCarrier()
    {
        TSupSysInfoRegister_ r{};
        r.size = sizeof r;
        // Registration is called without a context; the handler returns the new one in the record.
        // A nonzero result or a null context leaves m_context null, so nothing is unregistered
        // later.
        if (fun(SUPSYS_FUN_REGISTER)(nullptr, &r) != 0)
            return false;
        m_context = r.context;
        return m_context != nullptr;
    }

    void connect(Shape shape)
    {
        TSCardInfoConnectCarrier_ r{};
        r.host = m_host;
        r.transmit = m_transmit;
        call(READER_FUN_CONNECT_CARRIER, shape, r);
    }

    void run(Call c, Shape shape, Input& s)
    {
        switch (c) {
        case CallConnect:
            connect(shape);
            break;
        case CallUniqueGet: {
            TReaderInfoUniqueGet_ r{};
            // The length is kept to 0-511; with the flag clear the buffer stays null, so a handler
            // sees a length with nowhere to write.
            r.length = s.word() % 512;
            std::unique_ptr<char[]> buffer;
            if (s.flag()) {
                // The host's name buffer holds the terminator past `length`.
                buffer.reset(new char[r.length + 1]);
                r.buffer = buffer.get();
            }
            call(READER_FUN_UNIQUE_GET, shape, r);
            break;
        }
        case CallFolderOpen: {
            TReaderInfoFolderOpen_ r{};
            r.nameGiven = s.byte();
            const std::string name = s.text();
            const std::uint8_t bits = s.byte();
            // Room for `bits` bits, e.g. 20 bits gives 3 bytes; only the first byte comes from the
            // script and the rest stay zero.
            Bytes flags(bits / 8 + 1, 0);
            flags[0] = s.byte();
            // The name chunk is read whether or not it is used, so the script's layout does not
            // depend on bit 7 of the name-given byte.
            r.name = (r.nameGiven & 0x80) ? nullptr : name.c_str();
            r.flagBits = bits;
            r.flags = flags.data();
            call(READER_FUN_FOLDER_OPEN, shape, r);
            break;
        }
        case CallFolderClose:
            simple(READER_FUN_FOLDER_CLOSE, shape);
            break;
        case CallOpen: {
            TReaderInfoOpen_ r{};
            r.number = s.byte();
            const std::uint8_t bits = s.byte();
            Bytes flags(bits / 8 + 1, 0);
            flags[0] = s.byte();
            r.flagBits = bits;
            r.flags = flags.data();
            call(READER_FUN_OPEN, shape, r);
            break;
        }
        case CallClose:
            simple(READER_FUN_CLOSE, shape);
            break;
        case CallRead: {
            TReaderInfoRead_ r{};
            r.offset = s.dword();
            r.length = s.dword();
            // The handlers refuse lengths above 16 bits before touching the
            // buffer; a buffer of the stated length up to there.
            std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[r.length <= 0x10000 ? (r.length ? r.length : 1) : 1]);
            r.buffer = buffer.get();
            // A length of exactly 0x10000 still gets a full buffer; only larger ones go in with a
            // null pointer.
            if (r.length > 0x10000)
                r.buffer = nullptr;
            call(READER_FUN_READ, shape, r);
            break;
        }
        case CallWrite: {
            TReaderInfoWrite_ r{};
            r.offset = s.dword();
            const Bytes data = s.chunk();
            // An empty chunk goes in as length 0 with a null buffer; the one-byte allocation only
            // keeps new[] off zero size.
            std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[data.size() ? data.size() : 1]);
            std::copy(data.begin(), data.end(), buffer.get());
            r.length = static_cast<std::uint32_t>(data.size());
            r.buffer = data.empty() ? nullptr : buffer.get();
            call(READER_FUN_WRITE, shape, r);
            break;
        }
        case CallLength: {
            TReaderInfoLength_ r{};
            call(READER_FUN_LENGTH, shape, r);
            break;
        }
        case CallChsize: {
            TReaderInfoLength_ r{};
            r.length = s.dword();
            call(READER_FUN_CHSIZE, shape, r);
            break;
        }
        case CallUnlink: {
            TReaderInfoUnlink_ r{};
            r.number = s.byte();
            call(READER_FUN_UNLINK, shape, r);
            break;
        }
        case CallLogin:
        case CallPrime: {
            TReaderInfoLogin_ r{};
            r.pinGiven = s.byte();
            const std::string pin = s.text();
            r.pin = (r.pinGiven & 0x80) ? nullptr : pin.c_str();
            call(c == CallLogin ? READER_FUN_LOGIN : READER_FUN_PRIME, shape, r);
            break;
        }
        case CallLogout:
            simple(READER_FUN_LOGOUT, shape);
            break;
        case CallPasswdChange: {
            TReaderInfoPasswdChange_ r{};
            r.pinGiven = s.byte();
            const std::string pin = s.text();
            r.pin = (r.pinGiven & 0x80) ? nullptr : pin.c_str();
            call(READER_FUN_PASSWD_CHANGE, shape, r);
            break;
        }
        case CallRestore:
            simple(READER_FUN_RESTORE_CONTEXT, shape);
            break;
        case CallSameMedia: {
            TReaderInfoSameMedia_ r{};
            call(READER_FUN_SAME_MEDIA, shape, r);
            break;
        }
        case CallDuplicate: {
            TSupSysInfoContextDup_ r{};
            // A duplicate is freed at once, and only when the handler returned 0 and a context, so
            // copies never pile up over a script.
            if (call(SUPSYS_FUN_CONTEXT_DUP, shape, r) == 0 && r.context) {
                TSupSysInfo_ f{};
                f.size = sizeof f;
                fun(SUPSYS_FUN_CONTEXT_FREE)(r.context, &f);
            }
            break;
        }
        case CallVersion: {
            TSupSysInfoVersionSupport_ r{};
            call(SUPSYS_FUN_VERSIONSUPPORT, shape, r);
            break;
        }
        case CallPasswdLength: {
            TReaderInfoPasswdInfo_ r{};
            r.kind = s.byte();
            call(VIKART_FUN_PASSWD_LENGTH, shape, r);
            break;
        }
        case CallIds: {
            TSupSysInfoIDSBlock_ r{};
            call(SUPSYS_FUN_IDS_BLOCK, shape, r);
            break;
        }
        case CallInstance: {
            TSupSysInfoInstance_ r{};
            call(SUPSYS_FUN_INSTANCE, shape, r);
            break;
        }
        case CallFunCall: {
            TSupSysInfoFunCall_ r{};
            r.code = s.dword();
            r.argument = s.dword();
            // Odd codes carry the callback and even codes none, so both paths come from the same
            // dword.
            r.callback = (r.code & 1) ? hostCallback : nullptr;
            call(SUPSYS_FUN_CALL_FORWARD, shape, r);
            break;
        }
        case CallFolderClear:
            simple(READER_FUN_FOLDER_CLEAR, shape);
            break;
        case CallPrimeLogin: {
            TSupSysInfo_ r{};
            call(READER_FUN_PRIME_LOGIN, shape, r);
            break;
        }
        default:
            break;
        }
    }

private:
    // The forwarding entry is not in the tables; it is called by name.
    static constexpr std::uint32_t SUPSYS_FUN_CALL_FORWARD = 0xFFFFFFFF;

    TSupSysFun fun(std::uint32_t code)
    {
        // Checked before the table, so a table entry with this code would never be called.
        if (code == SUPSYS_FUN_CALL_FORWARD)
            return vikart_fun_call;
        auto it = m_table.find(code);
        return it == m_table.end() ? nullptr : it->second;
    }

    template <class R>
    std::int32_t call(std::uint32_t code, Shape shape, R& record)
    {
        TSupSysFun f = fun(code);
        // A code the model lacks is skipped with -1 and nothing called, so any call byte is valid
        // for any model.
        if (!f)
            return -1;
        // Short claims one byte less than the record really has, e.g. a 24-byte record claims 23;
        // the record's memory stays whole.
        record.size = shape == Short ? static_cast<std::uint32_t>(sizeof record - 1) : static_cast<std::uint32_t>(sizeof record);
        void* context = shape == NoContext ? nullptr : m_context;
        try {
            const std::int32_t rc = f(context, shape == NoRecord ? nullptr : &record);
            if (tracing())
                std::fprintf(stderr, "call %04X shape %d -> %X\n", code, static_cast<int>(shape), rc);
            return rc;
        } catch (...) {
            foreignException("a handler");
        }
    }

    void simple(std::uint32_t code, Shape shape)
    {
        TSupSysInfo_ r{};
        call(code, shape, r);
    }

    std::map<std::uint32_t, TSupSysFun> m_table;
    TSCardTransmitFun m_transmit;
    TSupSysEContext_* m_host;
    void* m_context = nullptr;
};

const TSupSysHandle_* handleOf(Input& script)
{
    return kHandles[script.byte() % (sizeof kHandles / sizeof kHandles[0])]();
}

}  // namespace

void touchCommand(const TSCardInfoAPDU_& apdu)
{
    // The volatile sum keeps the reads from being optimised away; a null data pointer skips the
    // data loop whatever lc says.
    volatile std::uint8_t sum = static_cast<std::uint8_t>(apdu.cla + apdu.ins + apdu.p1 + apdu.p2);
    for (std::uint32_t i = 0; i < apdu.lc && apdu.data; ++i)
        sum = static_cast<std::uint8_t>(sum + apdu.data[i]);
    (void)sum;
}

void runHostScript(Input& script, TSCardTransmitFun transmit, TSupSysEContext_* host)
{
    const TSupSysHandle_* handle = handleOf(script);
    // Set before registration, so lookups made while the carrier registers already see the
    // script's value.
    registryValue = static_cast<long>(script.dword());
    Session session(handle, transmit, host);
    if (!session.registerCarrier())
        return;
    // A call whose fields run past the script's end still runs, with zeros and empty chunks for
    // the missing fields.
    for (unsigned i = 0; i < kMaxCalls && !script.empty(); ++i) {
        // The call byte is taken modulo CallCount (25), e.g. 30 gives 5, CallClose.
        const Call c = static_cast<Call>(script.byte() % CallCount);
        const Shape shape = shapeOf(script.byte());
        session.run(c, shape, script);
    }
}

void runBindScript(Input& script, TSCardTransmitFun transmit, TSupSysEContext_* host)
{
    const TSupSysHandle_* handle = handleOf(script);
    Session session(handle, transmit, host);
    if (!session.registerCarrier())
        return;
    session.connect(Sound);
    // lengthOnly decodes as length 0 with the buffer flag clear, asking only for the length; name
    // decodes as length 0x40 with the flag set, giving a 65-byte buffer.
    const Bytes lengthOnly{0x00, 0x00, 0x00}, name{0x00, 0x40, 0x01};
    // `none` is an empty reader; CallSameMedia reads no fields from it.
    Input askLength(lengthOnly), askName(name), none;
    session.run(CallUniqueGet, Sound, askLength);
    session.run(CallUniqueGet, Sound, askName);
    session.run(CallSameMedia, Sound, none);
}

}  // namespace fuzz
