// Records exchanged between the key-carrier host and the plug-in: the media
// handle and its function table, the handler records, the APDU record of the
// transmit callback and the host's registry call. Shared by the plug-in and
// by the stand-in host of the tests, so both sides read one layout.
//
// The host is a 32-bit process; there every pointer is four bytes wide and
// each record has exactly the size and offsets asserted at the end. A native
// 64-bit build keeps the field order with wider pointers; handlers check
// record sizes against sizeof, so each build accepts its own layout.
#ifndef RDRMORVELA_HOST_RECORDS_H
#define RDRMORVELA_HOST_RECORDS_H

#include <cstddef>
#include <cstdint>

extern "C" {

// The host's side of one connection; opaque to the plug-in.
struct TSupSysEContext_;

// One command for the transmit callback. Lc counts the bytes at `data`;
// `le` goes in as the number of answer bytes the plug-in can take and comes
// back as the number of data bytes the host placed in `response`.
struct TSCardInfoAPDU_ {
    std::uint8_t cla;
    std::uint8_t ins;
    std::uint8_t p1;
    std::uint8_t p2;
    std::uint32_t lc;
    const std::uint8_t* data;
    std::uint32_t le;
    std::uint8_t* response;
    std::uint8_t sw1;
    std::uint8_t sw2;
    std::uint8_t reserved[2];
};

// 0 when the command went to the card and back.
typedef std::uint32_t (*TSCardTransmitFun)(TSupSysEContext_* host, TSCardInfoAPDU_* apdu);

// A handler of the function table: per-carrier context, host record.
typedef std::int32_t (*TSupSysFun)(void* context, void* record);

struct TSupSysFunctionTableItem_ {
    std::uint32_t code;
    TSupSysFun fun;
};

struct TSupSysHandle_ {
    std::uint32_t size;    // 12
    std::uint32_t count;   // entries before the terminating {0, null}
    const TSupSysFunctionTableItem_* table;
};

typedef const TSupSysHandle_* (*TSupSysMediaGetHandle)(void);

// Host function codes of the table.
enum : std::uint32_t {
    SUPSYS_FUN_INSTANCE = 0x0005,
    SUPSYS_FUN_CONTEXT_DUP = 0x0006,
    SUPSYS_FUN_CONTEXT_FREE = 0x0007,
    SUPSYS_FUN_IDS_BLOCK = 0x0008,
    SUPSYS_FUN_VERSIONSUPPORT = 0x0012,
    VIKART_FUN_PASSWD_LENGTH = 0x0303,
    SUPSYS_FUN_REGISTER = 0x1000,
    SUPSYS_FUN_UNREGISTER = 0x1001,
    READER_FUN_SAME_MEDIA = 0x2300,
    READER_FUN_CONNECT_CARRIER = 0x2303,
    READER_FUN_RESTORE_CONTEXT = 0x2305,
    READER_FUN_UNIQUE_GET = 0x3300,
    READER_FUN_FOLDER_OPEN = 0x3305,
    READER_FUN_FOLDER_CLOSE = 0x3306,
    READER_FUN_PRIME = 0x3307,
    READER_FUN_LOGIN = 0x5301,
    READER_FUN_LOGOUT = 0x5302,
    READER_FUN_PRIME_LOGIN = 0x5303,
    READER_FUN_FOLDER_CLEAR = 0x6300,
    READER_FUN_PASSWD_CHANGE = 0x6301,
    READER_FUN_OPEN = 0x6302,
    READER_FUN_CLOSE = 0x6303,
    READER_FUN_UNLINK = 0x6304,
    READER_FUN_READ = 0x7300,
    READER_FUN_WRITE = 0x7301,
    READER_FUN_CHSIZE = 0x7302,
    READER_FUN_LENGTH = 0x7303,
};

// Records that carry nothing but their size (CONTEXT_FREE, RESTORE_CONTEXT,
// FOLDER_CLOSE, LOGOUT, FOLDER_CLEAR, CLOSE).
struct TSupSysInfo_ {
    std::uint32_t size;
};

struct TSupSysInfoVersionSupport_ {
    std::uint32_t size;
    std::uint32_t value[4];
};

struct TSupSysInfoInstance_ {
    std::uint32_t size;
    const void* resource;
};

struct TSupSysInfoContextDup_ {
    std::uint32_t size;
    void* context;
};

struct TSupSysInfoIDSBlock_ {
    std::uint32_t size;
    std::uint32_t count;
    const void* triplets;
};

struct TSupSysInfoRegister_ {
    std::uint32_t size;
    void* context;
    std::uint32_t reserved[4];
};

struct TSupSysInfoUnregister_ {
    std::uint32_t size;
    std::uint32_t reserved;
};

struct TSupSysInfoFunCall_ {
    std::uint32_t size;
    std::uint32_t code;
    std::int32_t (*callback)(void* context, std::uint32_t argument);
    std::uint32_t argument;
};

struct TReaderInfoSameMedia_ {
    std::uint32_t size;
    std::uint32_t reserved[6];
};

struct TSCardInfoConnectCarrier_ {
    std::uint32_t size;
    std::uint32_t reserved1[3];
    TSupSysEContext_* host;
    TSCardTransmitFun transmit;
    std::uint32_t reserved2[2];
    std::uint32_t cleared[5];   // zeroed by a successful connect
    std::uint32_t reserved3;
};

struct TReaderInfoUniqueGet_ {
    std::uint32_t size;
    std::uint32_t length;
    char* buffer;
};

struct TReaderInfoFolderOpen_ {
    std::uint32_t size;
    std::uint32_t nameGiven;
    const char* name;
    std::uint32_t flagBits;
    const std::uint8_t* flags;
};

struct TReaderInfoLogin_ {
    std::uint32_t size;
    std::uint32_t pinGiven;
    const char* pin;
    std::uint32_t triesLeft;
};

struct TReaderInfoPasswdChange_ {
    std::uint32_t size;
    std::uint32_t pinGiven;
    const char* pin;
};

struct TReaderInfoPasswdInfo_ {
    std::uint32_t size;
    std::uint32_t kind;
    std::uint32_t longest;
    std::uint32_t shortest;
};

struct TReaderInfoOpen_ {
    std::uint32_t size;
    std::uint32_t flagBits;
    const std::uint8_t* flags;
    std::uint32_t reserved[2];
    std::uint32_t number;
};

struct TReaderInfoUnlink_ {
    std::uint32_t size;
    std::uint32_t reserved[2];
    std::uint32_t number;
};

struct TReaderInfoRead_ {
    std::uint32_t size;
    std::uint32_t offset;
    std::uint32_t length;
    void* buffer;
};

struct TReaderInfoWrite_ {
    std::uint32_t size;
    std::uint32_t offset;
    std::uint32_t length;
    const void* buffer;
};

// LENGTH and CHSIZE.
struct TReaderInfoLength_ {
    std::uint32_t size;
    std::uint32_t length;
};

// Bit of the first flag byte of FOLDER_OPEN and OPEN: create what is missing.
enum : std::uint8_t { READER_FLAG_CREATE = 0x08 };

// Provided by the host process. Stores the numeric value at `path` in
// `value`; the plug-in ignores the result.
std::int32_t support_registry_get_long(const char* path, long* value);

}  // extern "C"

#if defined(__i386__)
#define HOST_RECORD(type, bytes) static_assert(sizeof(type) == (bytes), #type " is a host layout")
#define HOST_FIELD(type, field, at) static_assert(offsetof(type, field) == (at), #type "::" #field)
HOST_RECORD(TSCardInfoAPDU_, 24);
HOST_FIELD(TSCardInfoAPDU_, lc, 4);
HOST_FIELD(TSCardInfoAPDU_, data, 8);
HOST_FIELD(TSCardInfoAPDU_, le, 12);
HOST_FIELD(TSCardInfoAPDU_, response, 16);
HOST_FIELD(TSCardInfoAPDU_, sw1, 20);
HOST_FIELD(TSCardInfoAPDU_, sw2, 21);
HOST_RECORD(TSupSysFunctionTableItem_, 8);
HOST_RECORD(TSupSysHandle_, 12);
HOST_FIELD(TSupSysHandle_, table, 8);
HOST_RECORD(TSupSysInfo_, 4);
HOST_RECORD(TSupSysInfoVersionSupport_, 20);
HOST_RECORD(TSupSysInfoInstance_, 8);
HOST_RECORD(TSupSysInfoContextDup_, 8);
HOST_RECORD(TSupSysInfoIDSBlock_, 12);
HOST_FIELD(TSupSysInfoIDSBlock_, triplets, 8);
HOST_RECORD(TSupSysInfoRegister_, 24);
HOST_FIELD(TSupSysInfoRegister_, context, 4);
HOST_RECORD(TSupSysInfoUnregister_, 8);
HOST_RECORD(TSupSysInfoFunCall_, 16);
HOST_FIELD(TSupSysInfoFunCall_, code, 4);
HOST_FIELD(TSupSysInfoFunCall_, callback, 8);
HOST_FIELD(TSupSysInfoFunCall_, argument, 12);
HOST_RECORD(TReaderInfoSameMedia_, 28);
HOST_RECORD(TSCardInfoConnectCarrier_, 56);
HOST_FIELD(TSCardInfoConnectCarrier_, host, 16);
HOST_FIELD(TSCardInfoConnectCarrier_, transmit, 20);
HOST_FIELD(TSCardInfoConnectCarrier_, cleared, 32);
HOST_RECORD(TReaderInfoUniqueGet_, 12);
HOST_FIELD(TReaderInfoUniqueGet_, length, 4);
HOST_FIELD(TReaderInfoUniqueGet_, buffer, 8);
HOST_RECORD(TReaderInfoFolderOpen_, 20);
HOST_FIELD(TReaderInfoFolderOpen_, nameGiven, 4);
HOST_FIELD(TReaderInfoFolderOpen_, name, 8);
HOST_FIELD(TReaderInfoFolderOpen_, flagBits, 12);
HOST_FIELD(TReaderInfoFolderOpen_, flags, 16);
HOST_RECORD(TReaderInfoLogin_, 16);
HOST_FIELD(TReaderInfoLogin_, pinGiven, 4);
HOST_FIELD(TReaderInfoLogin_, pin, 8);
HOST_FIELD(TReaderInfoLogin_, triesLeft, 12);
HOST_RECORD(TReaderInfoPasswdChange_, 12);
HOST_FIELD(TReaderInfoPasswdChange_, pin, 8);
HOST_RECORD(TReaderInfoPasswdInfo_, 16);
HOST_FIELD(TReaderInfoPasswdInfo_, kind, 4);
HOST_FIELD(TReaderInfoPasswdInfo_, longest, 8);
HOST_FIELD(TReaderInfoPasswdInfo_, shortest, 12);
HOST_RECORD(TReaderInfoOpen_, 24);
HOST_FIELD(TReaderInfoOpen_, flagBits, 4);
HOST_FIELD(TReaderInfoOpen_, flags, 8);
HOST_FIELD(TReaderInfoOpen_, number, 20);
HOST_RECORD(TReaderInfoUnlink_, 16);
HOST_FIELD(TReaderInfoUnlink_, number, 12);
HOST_RECORD(TReaderInfoRead_, 16);
HOST_FIELD(TReaderInfoRead_, offset, 4);
HOST_FIELD(TReaderInfoRead_, length, 8);
HOST_FIELD(TReaderInfoRead_, buffer, 12);
HOST_RECORD(TReaderInfoWrite_, 16);
HOST_FIELD(TReaderInfoWrite_, buffer, 12);
HOST_RECORD(TReaderInfoLength_, 8);
HOST_FIELD(TReaderInfoLength_, length, 4);
#undef HOST_FIELD
#undef HOST_RECORD
#endif

#endif
