// Host error codes and the resources the plug-in publishes to the host.
#ifndef RDRMORVELA_UTIL_H
#define RDRMORVELA_UTIL_H

#include <libapdu_export.h>

#include <cstdint>
#include <nl_types.h>

// Host codes returned by the front end.
enum : int {
    HOST_OK = 0,
    HOST_NO_CONTEXT = 0x1001,           // REGISTER obtained no context
    HOST_FAILURE = 0x1002,              // unclassified failure
    HOST_BAD_RECORD = 0x1003,           // null or short record, failed precondition
    HOST_NO_CALLBACK = 0x1004,
    HOST_EXCEPTION = 0x1005,            // non-CAException, or context not connected
    HOST_OTHER_MEDIA = 0x3002,
    HOST_MEDIA_CHECK_FAILED = 0x3003,
    HOST_END_OF_FILE = 0x3005,
    HOST_WARNING = 0x3006,              // failed verification, no cached PIN
    HOST_NO_PASSWORD = 0x3007,
    HOST_PIN_BLOCKED = 0x3008,
    HOST_NO_MEMORY = 0x3009,
    HOST_FILE_NOT_FOUND = 0x300A,
    HOST_FILE_EXISTS = 0x300B,
    HOST_DATA_DAMAGED = 0x300C,
    HOST_FOLDER_NOT_FOUND = 0x300D,
    HOST_SHORT_READ = 0x30FC,
};

// Host code of a library code; only its low 16 bits count.
int VIKAERR_TO_SUPERR(long code);
int VIKAERR_TO_SUPERR_ATOM(long code);

extern "C" {

// Host layouts; every word is 32 bits wide on the 32-bit target.
struct TVikartCatalog {
    std::uint32_t reserved;            // 0
    nl_catd (*open)(void);             // do_catopen
    nl_catd descriptor;                // (nl_catd)-1 until opened
};

struct TVikartVersion {
    const wchar_t* company;
    const wchar_t* rights;
    std::uint32_t numbers[4];          // 1, 0, 100, 1
};

struct TVikartResource {
    TVikartCatalog* catalog;
    const TVikartVersion* version;
    std::uint32_t reserved[2];         // 0, 0
};

struct TVikartIdsTriplet {
    std::uint32_t first;
    std::uint32_t message;             // message identifier in the catalog
    std::uint32_t third;
};

struct TVikartIds {
    std::uint32_t size;                // 12
    std::uint32_t count;               // 3
    const TVikartIdsTriplet* triplets;
};

// Opens the plug-in's message catalog and stores it in the catalog holder.
nl_catd do_catopen(void);

LIBAPDU_EXPORT extern TVikartResource* const VK_RESOURCE;

}  // extern "C"

// IDS records, one per model.
extern const TVikartIds IDS_T5;
extern const TVikartIds IDS_ZUL16;
extern const TVikartIds IDS_ZUL32;
extern const TVikartIds IDS_ZUL_K461;
extern const TVikartIds IDS_ZUL_K461B;
extern const TVikartIds IDS_JAVA_10B;
extern const TVikartIds IDS_JAVA_10;
extern const TVikartIds IDS_IDPROTECT;
extern const TVikartIds IDS_MORVELA;
extern const TVikartIds IDS_MORVELA_MX;

#endif
