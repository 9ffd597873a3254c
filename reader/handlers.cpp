/*
 * Exposes TVikartContext through the host's C entry points. A handler usually validates its record
 * with checked, refuses a missing context, forwards to one context method and, on HOST_OK, writes
 * the record's own size back into it. Most handlers run inside shielded, so any exception becomes
 * HOST_EXCEPTION instead of crossing the C boundary. Contexts are made by vikart_register and
 * destroyed by CONTEXT_FREE or UNREGISTER. A macro at the end generates, for every model class, a
 * register entry, an IDS entry, and a function table returned by that model's get_handle entry.
 */
#include "handlers.h"

#include "VKContext.h"
#include "util.h"

#include <atomic>
#include <cstring>
#include <string>

namespace {

// The record when it is present and at least as large as its layout.
template <class R>
R* checked(void* record)
{
    // The host puts the record's byte size in its first field. A record smaller than sizeof(R)
    // would be read past its end, so checked returns null for it just as it does for a null
    // pointer.
    R* r = static_cast<R*>(record);
    if (!r || r->size < sizeof(R))
        return nullptr;
    return r;
}

// It is noexcept and catches everything, so no exception thrown by libapdu or the context can
// unwind into the host's C caller.
template <class F>
std::int32_t shielded(F&& f) noexcept
{
    try {
        return f();
    } catch (...) {
        return HOST_EXCEPTION;
    }
}

// The host passes back the pointer that vikart_register stored in r->context, so the cast is only
// valid for pointers from that path or from CONTEXT_DUP.
TVikartContext* ctx(void* context)
{
    return static_cast<TVikartContext*>(context);
}

// Writing sizeof(R) tells the host which layout the handler filled.
template <class R>
void sizeBack(R* r)
{
    r->size = sizeof(R);
}

// Only presence and a length of at least 8 bits are checked; the flag contents are passed on to
// the context untouched.
bool hasFlags(const std::uint8_t* flags, std::uint32_t bits)
{
    return flags && bits >= 8;
}

// Key file numbers 1 through 7 pass. For example, 0 and 8 are refused before the context is
// called.
bool isKeyFile(std::uint32_t n)
{
    return n >= 1 && n <= 7;
}

// Media handles are asked for from any host thread.
std::atomic<bool> traceStarted{false};

// One size-only record handler body on a context.
template <class Op>
std::int32_t simpleCall(void* context, void* record, Op op)
{
    // Used by RESTORE, FOLDER_CLOSE, LOGOUT and CLOSE, whose records carry nothing but their size.
    return shielded([&]() -> std::int32_t {
        TSupSysInfo_* r = checked<TSupSysInfo_>(record);
        if (!r || !context)
            return HOST_BAD_RECORD;
        // The size is written back only when the operation returns HOST_OK; a failing code leaves
        // the record as the host sent it.
        const int rc = op(*ctx(context));
        if (rc == HOST_OK)
            sizeBack(r);
        return rc;
    });
}

// Both PRIME and LOGIN use this body.
std::int32_t loginBody(void* context, void* record)
{
    return shielded([&]() -> std::int32_t {
        TReaderInfoLogin_* r = checked<TReaderInfoLogin_>(record);
        if (!r || !context)
            return HOST_BAD_RECORD;
        // Without a PIN, login is refused with HOST_NO_PASSWORD before the context is touched. So
        // the context's null-record login, which uses the cached PIN, is never reached from here.
        if (!r->pinGiven || !r->pin)
            return HOST_NO_PASSWORD;
        const int rc = ctx(context)->login(r);
        if (rc == HOST_OK)
            sizeBack(r);
        return rc;
    });
}

// The model's IDS description is copied field by field into the host's record, including its size,
// which therefore comes from ids rather than from sizeof.
std::int32_t idsBody(void* record, const TVikartIds& ids)
{
    TSupSysInfoIDSBlock_* r = checked<TSupSysInfoIDSBlock_>(record);
    if (!r)
        return HOST_BAD_RECORD;
    r->size = ids.size;
    r->count = ids.count;
    r->triplets = ids.triplets;
    return HOST_OK;
}

}  // namespace

// Called by every model's get_handle entry, which the host may invoke from any thread. An atomic
// store avoids a data race, and relaxed order is enough because only the flag itself is published.
void InitTrace()
{
    traceStarted.store(true, std::memory_order_relaxed);
}

void DoneTrace() {}

// Maps a host function code to its symbolic name, and returns "Unknown function" for any code not
// listed. Codes 0x11 and 0x13 through 0xFFF fall into that default.
const char* GetFunName(std::uint32_t code)
{
    switch (code) {
    case 0: return "SUPSYS_FUN_VERSION";
    case 1: return "SUPSYS_FUN_NICKNAME";
    case 2: return "SUPSYS_FUN_NAME";
    case 3: return "SUPSYS_FUN_COPYRIGHT";
    case 4: return "SUPSYS_FUN_ERROR";
    case 5: return "SUPSYS_FUN_INSTANCE";
    case 6: return "SUPSYS_FUN_CONTEXT_DUP";
    case 7: return "SUPSYS_FUN_CONTEXT_FREE";
    case 8: return "SUPSYS_FUN_IDS_BLOCK";
    case 9: return "SUPSYS_FUN_ITEM_ICON";
    case 10: return "SUPSYS_FUN_DETAIL_NAME";
    case 11: return "SUPSYS_FUN_COMPANY";
    case 12: return "SUPSYS_FUN_FLAGS";
    case 13: return "SUPSYS_FUN_CALL";
    case 14: return "SUPSYS_FUN_GROUP_ENUM_OPEN";
    case 15: return "SUPSYS_FUN_GROUP_ENUM_NEXT";
    case 16: return "SUPSYS_FUN_GROUP_ENUM_CLOSE";
    case 0x12: return "SUPSYS_FUN_VERSIONSUPPORT";
    case 0x1000: return "SUPSYS_FUN_REGISTER";
    case 0x1001: return "SUPSYS_FUN_UNREGISTER";
    case 0x1002: return "SUPSYS_FUN_PRODUCER";
    case 0x1003: return "SUPSYS_FUN_PRODUCER_VERSION";
    case 0x1004: return "SUPSYS_FUN_CONNECT_OPEN";
    case 0x1005: return "SUPSYS_FUN_CONNECT_NEXT";
    case 0x1006: return "SUPSYS_FUN_CONNECT_CLOSE";
    case 0x1007: return "SUPSYS_FUN_CONNECT_VALID";
    case 0x1008: return "SUPSYS_FUN_CONNECT";
    case 0x1009: return "SUPSYS_FUN_DISCONNECT";
    case 0x100A: return "SUPSYS_FUN_CONNECT_REMOVE";
    case 0x1300: return "READER_FUN_CANCEL_CONSEQUENCES";
    case 0x1301: return "READER_FUN_CANCEL_NOTIFY";
    case 0x2300: return "READER_FUN_SAME_MEDIA";
    case 0x2301: return "READER_FUN_LOCK";
    case 0x2302: return "READER_FUN_UNLOCK";
    case 0x2303: return "READER_FUN_CONNECT_CARRIER";
    case 0x2304: return "READER_FUN_DISCONNECT_CARRIER";
    case 0x2305: return "READER_FUN_RESTORE_CONTEXT";
    case 0x2306: return "READER_FUN_LOCAL_MACHINE";
    case 0x3300: return "READER_FUN_UNIQUE_GET";
    case 0x3301: return "READER_FUN_UNIQUE_SET";
    case 0x3302: return "READER_FUN_FOLDER_ENUM_OPEN";
    case 0x3303: return "READER_FUN_FOLDER_ENUM_NEXT";
    case 0x3304: return "READER_FUN_FOLDER_ENUM_CLOSE";
    case 0x3305: return "READER_FUN_FOLDER_OPEN";
    case 0x3306: return "READER_FUN_FOLDER_CLOSE";
    case 0x3307: return "READER_FUN_PRIME";
    case 0x5300: return "READER_FUN_PASSWD_CLEAR";
    case 0x5301: return "READER_FUN_LOGIN";
    case 0x5302: return "READER_FUN_LOGOUT";
    case 0x5303: return "READER_FUN_PRIME_LOGIN";
    case 0x6300: return "READER_FUN_FOLDER_CLEAR";
    case 0x6301: return "READER_FUN_PASSWD_CHANGE";
    case 0x6302: return "READER_FUN_OPEN";
    case 0x6303: return "READER_FUN_CLOSE";
    case 0x6304: return "READER_FUN_UNLINK";
    case 0x7300: return "READER_FUN_READ";
    case 0x7301: return "READER_FUN_WRITE";
    case 0x7302: return "READER_FUN_CHSIZE";
    case 0x7303: return "READER_FUN_LENGTH";
    default: return "Unknown function";
    }
}

extern "C" {

// Fills the four version-support values the host reads and needs no context, so it is callable
// before registration.
std::int32_t vikart_versupp(void*, void* record)
{
    TSupSysInfoVersionSupport_* r = checked<TSupSysInfoVersionSupport_>(record);
    if (!r)
        return HOST_BAD_RECORD;
    r->size = sizeof(TSupSysInfoVersionSupport_);
    r->value[0] = 3;
    r->value[1] = 0;
    r->value[2] = 0;
    r->value[3] = 0;
    return HOST_OK;
}

// Hands the host the module's resource identifier, which also needs no context.
std::int32_t vikart_info_instance(void*, void* record)
{
    TSupSysInfoInstance_* r = checked<TSupSysInfoInstance_>(record);
    if (!r)
        return HOST_BAD_RECORD;
    r->resource = VK_RESOURCE;
    sizeBack(r);
    return HOST_OK;
}

// On success the new context becomes the host's to free through CONTEXT_FREE. On failure
// r->context is left unchanged and no copy reaches the host.
std::int32_t vikart_context_dup(void* context, void* record)
{
    return shielded([&]() -> std::int32_t {
        TSupSysInfoContextDup_* r = checked<TSupSysInfoContextDup_>(record);
        if (!r || !context)
            return HOST_BAD_RECORD;
        TVikartContext* copy = nullptr;
        const int rc = ctx(context)->duplicate(copy);
        if (rc == HOST_OK) {
            r->context = copy;
            sizeBack(r);
        }
        return rc;
    });
}

// A null context is accepted because delete on a null pointer does nothing. The record still gets
// its size back and HOST_OK is returned.
std::int32_t vikart_context_free(void* context, void* record)
{
    return shielded([&]() -> std::int32_t {
        TSupSysInfo_* r = checked<TSupSysInfo_>(record);
        if (!r)
            return HOST_BAD_RECORD;
        delete ctx(context);
        sizeBack(r);
        return HOST_OK;
    });
}

// Only kinds 1 and 3 reach get_password_info, which is static and so works without a context.
std::int32_t vikart_passwd_length(void*, void* record)
{
    TReaderInfoPasswdInfo_* r = checked<TReaderInfoPasswdInfo_>(record);
    if (!r || (r->kind != 1 && r->kind != 3))
        return HOST_BAD_RECORD;
    const int rc = TVikartContext::get_password_info(r);
    if (rc == HOST_OK)
        sizeBack(r);
    return rc;
}

// The model is borrowed for this call only; the register entries below build it on the stack and
// pass its address. HOST_NO_CONTEXT tells the host that CreateObject returned null. On success the
// new context pointer goes into r->context, and the host must later pass it to UNREGISTER or
// CONTEXT_FREE.
std::int32_t vikart_register(void*, void* record, const ISCardInfo* model)
{
    return shielded([&]() -> std::int32_t {
        TSupSysInfoRegister_* r = checked<TSupSysInfoRegister_>(record);
        if (!r || !model)
            return HOST_BAD_RECORD;
        TVikartContext* c = TVikartContext::CreateObject(*model);
        if (!c)
            return HOST_NO_CONTEXT;
        r->context = c;
        return HOST_OK;
    });
}

// The context is destroyed only when both the record and the pointer are present.
std::int32_t vikart_unregister(void* context, void* record)
{
    return shielded([&]() -> std::int32_t {
        TSupSysInfoUnregister_* r = checked<TSupSysInfoUnregister_>(record);
        if (!r || !context)
            return HOST_BAD_RECORD;
        delete ctx(context);
        return HOST_OK;
    });
}

// The context's code goes straight back to the host, and the record's size field is not rewritten.
std::int32_t vikart_same_media(void* context, void* record)
{
    return shielded([&]() -> std::int32_t {
        TReaderInfoSameMedia_* r = checked<TReaderInfoSameMedia_>(record);
        if (!r || !context)
            return HOST_BAD_RECORD;
        return ctx(context)->is_same_media();
    });
}

std::int32_t vikart_connect_carrier(void* context, void* record)
{
    return shielded([&]() -> std::int32_t {
        TSCardInfoConnectCarrier_* r = checked<TSCardInfoConnectCarrier_>(record);
        // Without a callback nothing could ever reach the card.
        if (!r || !context || !r->transmit)
            return HOST_BAD_RECORD;
        const int rc = ctx(context)->bind_with_vika(r);
        if (rc == HOST_OK) {
            // On a successful bind, the record's cleared area is zeroed before the size goes back.
            std::memset(r->cleared, 0, sizeof r->cleared);
            sizeBack(r);
        }
        return rc;
    });
}

std::int32_t vikart_restore_context(void* context, void* record)
{
    return simpleCall(context, record, [](TVikartContext& c) { return c.restore(); });
}

// There are two modes. With a null buffer or a zero length, the host only asks how long the unique
// name is. Otherwise the name is written into its buffer.
std::int32_t vikart_unique_get(void* context, void* record)
{
    return shielded([&]() -> std::int32_t {
        TReaderInfoUniqueGet_* r = checked<TReaderInfoUniqueGet_>(record);
        if (!r || !context)
            return HOST_BAD_RECORD;
        // The size is written back before either mode runs, so it is already set even when a later
        // step fails.
        sizeBack(r);
        // The length is stored only on success; on failure the host's value stays.
        if (!r->buffer || r->length == 0) {
            std::uint32_t length = 0;
            const int rc = ctx(context)->get_vikaid_len(length);
            if (rc == HOST_OK)
                r->length = length;
            return rc;
        }
        std::string name;
        const int rc = ctx(context)->form_vika_id(name);
        if (rc != HOST_OK)
            return rc;
        // The host's buffer holds length + 1 bytes: at most `length` bytes of
        // the name, zero-padded, and the terminator at position length.
        const std::size_t n = std::min<std::size_t>(name.size(), r->length);
        std::memcpy(r->buffer, name.data(), n);
        std::memset(r->buffer + n, 0, r->length - n);
        r->buffer[r->length] = '\0';
        return HOST_OK;
    });
}

// A folder record needs a flag block of at least 8 bits before open_folder is asked to act.
std::int32_t vikart_fldropen(void* context, void* record)
{
    return shielded([&]() -> std::int32_t {
        TReaderInfoFolderOpen_* r = checked<TReaderInfoFolderOpen_>(record);
        if (!r || !context || !hasFlags(r->flags, r->flagBits))
            return HOST_BAD_RECORD;
        const int rc = ctx(context)->open_folder(r);
        if (rc == HOST_OK)
            sizeBack(r);
        return rc;
    });
}

std::int32_t vikart_fldrclose(void* context, void* record)
{
    return simpleCall(context, record, [](TVikartContext& c) { return c.close_folder(); });
}

// PRIME shares the LOGIN body, so both need a PIN in the record.
std::int32_t vikart_prime(void* context, void* record)
{
    return loginBody(context, record);
}

std::int32_t vikart_login(void* context, void* record)
{
    return loginBody(context, record);
}

std::int32_t vikart_logout(void* context, void* record)
{
    return simpleCall(context, record, [](TVikartContext& c) { return c.logout(); });
}

// It accepts any record, even null, and succeeds without calling the context.
std::int32_t vikart_prime_login(void*, void*)
{
    return HOST_OK;
}

// Only the record and context are checked; no folder content is touched and nothing is written
// back.
std::int32_t vikart_fldrclear(void* context, void* record)
{
    TSupSysInfo_* r = checked<TSupSysInfo_>(record);
    if (!r || !context)
        return HOST_BAD_RECORD;
    return HOST_OK;
}

// Only the PIN text goes to chng_pin; any other record field is left unread.
std::int32_t vikart_passwd_change(void* context, void* record)
{
    return shielded([&]() -> std::int32_t {
        TReaderInfoPasswdChange_* r = checked<TReaderInfoPasswdChange_>(record);
        if (!r || !context)
            return HOST_BAD_RECORD;
        if (!r->pinGiven || !r->pin)
            return HOST_NO_PASSWORD;
        const int rc = ctx(context)->chng_pin(r->pin);
        if (rc == HOST_OK)
            sizeBack(r);
        return rc;
    });
}

// The record needs both the flag block and a key file number from 1 to 7, checked in that order,
// before open_file runs.
std::int32_t vikart_fopen(void* context, void* record)
{
    return shielded([&]() -> std::int32_t {
        TReaderInfoOpen_* r = checked<TReaderInfoOpen_>(record);
        if (!r || !context || !hasFlags(r->flags, r->flagBits) || !isKeyFile(r->number))
            return HOST_BAD_RECORD;
        const int rc = ctx(context)->open_file(r);
        if (rc == HOST_OK)
            sizeBack(r);
        return rc;
    });
}

std::int32_t vikart_fclose(void* context, void* record)
{
    return simpleCall(context, record, [](TVikartContext& c) { return c.close_file(); });
}

// Only numbers 1 through 7 reach delete_file; the flags are not checked for unlink.
std::int32_t vikart_funlink(void* context, void* record)
{
    return shielded([&]() -> std::int32_t {
        TReaderInfoUnlink_* r = checked<TReaderInfoUnlink_>(record);
        if (!r || !context || !isKeyFile(r->number))
            return HOST_BAD_RECORD;
        const int rc = ctx(context)->delete_file(r);
        if (rc == HOST_OK)
            sizeBack(r);
        return rc;
    });
}

}  // extern "C"

namespace {

// READ and WRITE share their checks: a length the token cannot take, an
// offset beyond 16 bits and a missing buffer are refused; nothing to move
// succeeds at once.
template <class R, class Op>
std::int32_t transfer(void* context, void* record, Op op)
{
    // The limits are tested first. A length of 0xFFFF or an offset of 0x10000 is refused, while
    // 0xFFFE and 0xFFFF pass.
    return shielded([&]() -> std::int32_t {
        R* r = checked<R>(record);
        if (!r || !context || r->length > 0xFFFE || r->offset > 0xFFFF)
            return HOST_BAD_RECORD;
        // A zero length returns HOST_OK before the buffer check, so a null buffer with nothing to
        // move is accepted and the context is never called.
        if (r->length == 0)
            return HOST_OK;
        if (!r->buffer)
            return HOST_BAD_RECORD;
        const int rc = op(*ctx(context), r);
        // Unlike most handlers, this one writes the size back whatever the operation returned.
        sizeBack(r);
        return rc;
    });
}

}  // namespace

extern "C" {

std::int32_t vikart_fread(void* context, void* record)
{
    return transfer<TReaderInfoRead_>(context, record,
                                       [](TVikartContext& c, TReaderInfoRead_* r) { return c.read_file(r); });
}

std::int32_t vikart_fwrite(void* context, void* record)
{
    return transfer<TReaderInfoWrite_>(context, record,
                                        [](TVikartContext& c, TReaderInfoWrite_* r) { return c.write_file(r); });
}

// No size is changed here. The file's current length is read into a local record and compared with
// the request, and the host gets the current length back.
std::int32_t vikart_fchsize(void* context, void* record)
{
    return shielded([&]() -> std::int32_t {
        TReaderInfoLength_* r = checked<TReaderInfoLength_>(record);
        if (!r || !context)
            return HOST_BAD_RECORD;
        // The local record carries its own size so get_fsize sees a well-formed layout.
        TReaderInfoLength_ current = {sizeof(TReaderInfoLength_), 0};
        const int rc = ctx(context)->get_fsize(&current);
        if (rc != HOST_OK)
            return rc;
        // The request is saved first because the next lines overwrite r->length. For example, a
        // request of 300 against a current length of 256 returns HOST_NO_MEMORY with r->length
        // 256, while a request of 100 returns HOST_OK with r->length 256.
        const std::uint32_t requested = r->length;
        sizeBack(r);
        r->length = current.length;
        return requested > current.length ? HOST_NO_MEMORY : HOST_OK;
    });
}

// get_fsize fills r->length directly; the size is set only on success.
std::int32_t vikart_fsize(void* context, void* record)
{
    return shielded([&]() -> std::int32_t {
        TReaderInfoLength_* r = checked<TReaderInfoLength_>(record);
        if (!r || !context)
            return HOST_BAD_RECORD;
        const int rc = ctx(context)->get_fsize(r);
        if (rc == HOST_OK)
            sizeBack(r);
        return rc;
    });
}

// The host's callback runs with the context and argument passed straight through. The context is
// not checked here, and the callback's return value becomes the handler's.
std::int32_t vikart_fun_call(void* context, void* record)
{
    return shielded([&]() -> std::int32_t {
        TSupSysInfoFunCall_* r = checked<TSupSysInfoFunCall_>(record);
        if (!r)
            return HOST_BAD_RECORD;
        if (!r->callback)
            return HOST_NO_CALLBACK;
        (void)GetFunName(r->code);
        return r->callback(context, r->argument);
    });
}

}  // extern "C"

// ------------------------------------------------------------------ models

#define RDRMORVELA_MODEL_ENTRIES(cls, handle, reg, ids, idsRecord)                                      \
    extern "C" std::int32_t reg(void* context, void* record)                                            \
    {                                                                                                   \
        return shielded([&]() -> std::int32_t {                                                         \
            const cls model;                                                                            \
            return vikart_register(context, record, &model);                                            \
        });                                                                                             \
    }                                                                                                   \
    extern "C" std::int32_t ids(void*, void* record) { return idsBody(record, idsRecord); }             \
    namespace {                                                                                         \
    const TSupSysFunctionTableItem_ handle##_table[28] = {                                              \
        {SUPSYS_FUN_INSTANCE, vikart_info_instance},                                                    \
        {SUPSYS_FUN_CONTEXT_DUP, vikart_context_dup},                                                   \
        {SUPSYS_FUN_CONTEXT_FREE, vikart_context_free},                                                 \
        {SUPSYS_FUN_IDS_BLOCK, ids},                                                                    \
        {SUPSYS_FUN_VERSIONSUPPORT, vikart_versupp},                                                    \
        {VIKART_FUN_PASSWD_LENGTH, vikart_passwd_length},                                               \
        {SUPSYS_FUN_REGISTER, reg},                                                                     \
        {SUPSYS_FUN_UNREGISTER, vikart_unregister},                                                     \
        {READER_FUN_SAME_MEDIA, vikart_same_media},                                                     \
        {READER_FUN_CONNECT_CARRIER, vikart_connect_carrier},                                           \
        {READER_FUN_RESTORE_CONTEXT, vikart_restore_context},                                           \
        {READER_FUN_UNIQUE_GET, vikart_unique_get},                                                     \
        {READER_FUN_FOLDER_OPEN, vikart_fldropen},                                                      \
        {READER_FUN_FOLDER_CLOSE, vikart_fldrclose},                                                    \
        {READER_FUN_PRIME, vikart_prime},                                                               \
        {READER_FUN_LOGIN, vikart_login},                                                               \
        {READER_FUN_LOGOUT, vikart_logout},                                                             \
        {READER_FUN_PRIME_LOGIN, vikart_prime_login},                                                   \
        {READER_FUN_FOLDER_CLEAR, vikart_fldrclear},                                                    \
        {READER_FUN_PASSWD_CHANGE, vikart_passwd_change},                                               \
        {READER_FUN_OPEN, vikart_fopen},                                                                \
        {READER_FUN_CLOSE, vikart_fclose},                                                              \
        {READER_FUN_UNLINK, vikart_funlink},                                                            \
        {READER_FUN_READ, vikart_fread},                                                                \
        {READER_FUN_WRITE, vikart_fwrite},                                                              \
        {READER_FUN_CHSIZE, vikart_fchsize},                                                            \
        {READER_FUN_LENGTH, vikart_fsize},                                                              \
        {0, nullptr},                                                                                   \
    };                                                                                                  \
    const TSupSysHandle_ handle##_record = {sizeof(TSupSysHandle_), 27, handle##_table};                \
    }                                                                                                   \
    extern "C" const TSupSysHandle_* handle(void)                                                       \
    {                                                                                                   \
        InitTrace();                                                                                    \
        return &handle##_record;                                                                        \
    }

// For every model, the register entry builds a const model that lives only for the call. The table
// holds 27 functions followed by a zero terminator, and its handle record gives the count as 27.
// The get_handle entry starts tracing and then returns that static record.
RDRMORVELA_MODEL_ENTRIES(TVikartT5Info, vikart_t5_media_get_handle, vikart_t5_register, vikart_info_t5_ids, IDS_T5)
RDRMORVELA_MODEL_ENTRIES(TVikartZul16Info, vikart_zul16_media_get_handle, vikart_zul16_register,
                         vikart_info_zul16_ids, IDS_ZUL16)
RDRMORVELA_MODEL_ENTRIES(TVikartZul32Info, vikart_zul32_media_get_handle, vikart_zul32_register,
                         vikart_info_zul32_ids, IDS_ZUL32)
RDRMORVELA_MODEL_ENTRIES(TVikartZulK461Info, vikart_zul_k461_media_get_handle, vikart_zul_k461_register,
                         vikart_info_zul_k461_ids, IDS_ZUL_K461)
RDRMORVELA_MODEL_ENTRIES(TVikartZulK461bInfo, vikart_zul_k461b_media_get_handle, vikart_zul_k461b_register,
                         vikart_info_zul_k461b_ids, IDS_ZUL_K461B)
RDRMORVELA_MODEL_ENTRIES(TVikartJava10Info, vikart_java_10_media_get_handle, vikart_java_10_register,
                         vikart_info_java_10_ids, IDS_JAVA_10)
RDRMORVELA_MODEL_ENTRIES(TVikartJava10bInfo, vikart_java_10b_media_get_handle, vikart_java_10b_register,
                         vikart_info_java_10b_ids, IDS_JAVA_10B)
RDRMORVELA_MODEL_ENTRIES(TAthenaIDProtectInfo, athena_idprotect_media_get_handle, athena_idprotect_register,
                         athena_info_idprotect_ids, IDS_IDPROTECT)
RDRMORVELA_MODEL_ENTRIES(TAthenaMorvelaInfo, morvela_media_get_handle, morvela_register, morvela_info_base_ids,
                         IDS_MORVELA)
RDRMORVELA_MODEL_ENTRIES(TAthenaMorvelaMXInfo, morvela_mx_media_get_handle, morvela_mx_register,
                         morvela_mx_info_base_ids, IDS_MORVELA_MX)

#undef RDRMORVELA_MODEL_ENTRIES
