// Error mapping to host codes, the resource record and the IDS records.
#include "util.h"

#include <cstddef>
#include <mutex>

#if defined(__i386__)
static_assert(sizeof(TVikartCatalog) == 12, "catalog holder is three words");
static_assert(sizeof(TVikartVersion) == 24, "version record is six words");
static_assert(sizeof(TVikartResource) == 16, "resource record is four words");
static_assert(sizeof(TVikartIdsTriplet) == 12, "IDS triplet is three words");
static_assert(sizeof(TVikartIds) == 12, "IDS record is three words");
static_assert(offsetof(TVikartCatalog, descriptor) == 8, "descriptor is the third word");
static_assert(offsetof(TVikartVersion, numbers) == 8, "numbers follow the two texts");
static_assert(sizeof(wchar_t) == 4, "version texts are 32-bit characters");
#endif

int VIKAERR_TO_SUPERR_ATOM(long code)
{
    switch (static_cast<unsigned long>(code) & 0xFFFF) {
    case 0x6281:
    case 0x6283:
        return HOST_DATA_DAMAGED;
    case 0x6282:
        return HOST_END_OF_FILE;
    case 0x6300:
        return HOST_WARNING;
    case 0x6400:
    case 0x6A84:
        return HOST_NO_MEMORY;
    case 0x6983:
        return HOST_PIN_BLOCKED;
    case 0x6A82:
        return HOST_FILE_NOT_FOUND;
    case 0x6A89:
        return HOST_FILE_EXISTS;
    default:
        return HOST_FAILURE;
    }
}

int VIKAERR_TO_SUPERR(long code)
{
    return VIKAERR_TO_SUPERR_ATOM(code);
}

namespace {

TVikartCatalog catalog = {0, do_catopen, reinterpret_cast<nl_catd>(-1)};

const TVikartVersion version = {
    L"Morvela token middleware",
    L"Copyright (c) the Morvela token middleware authors",
    {1, 0, 100, 1},
};

TVikartResource resource = {&catalog, &version, {0, 0}};

const nl_catd kNoCatalog = reinterpret_cast<nl_catd>(-1);

// The host may read the holder's descriptor while another thread opens the
// catalog: the word is only ever accessed atomically here.
nl_catd storedCatalog()
{
    return __atomic_load_n(&catalog.descriptor, __ATOMIC_ACQUIRE);
}

std::mutex catalogOpening;

// The one catalog handle belongs to the plug-in: it is closed when the
// plug-in is unloaded (or the process ends), not by the callers.
struct CatalogCloser {
    CatalogCloser() = default;
    CatalogCloser(const CatalogCloser&) = delete;
    CatalogCloser& operator=(const CatalogCloser&) = delete;
    ~CatalogCloser()
    {
        const nl_catd d = __atomic_exchange_n(&catalog.descriptor, kNoCatalog, __ATOMIC_ACQ_REL);
        if (d != kNoCatalog)
            catclose(d);
    }
} catalogCloser;

}  // namespace

extern "C" {

TVikartResource* const VK_RESOURCE = &resource;

// Opened once for the whole process; every later caller, on any thread, gets
// the same descriptor. A catalog not found is looked for again next time.
nl_catd do_catopen(void)
{
    nl_catd d = storedCatalog();
    if (d != kNoCatalog)
        return d;
    std::lock_guard<std::mutex> lock(catalogOpening);
    d = storedCatalog();
    if (d != kNoCatalog)
        return d;
    d = catopen("librdrmorvela", 0);
    if (d == kNoCatalog)
        d = catopen("/opt/cprocsp/share/locale/default/LC_MESSAGES/librdrmorvela.cat", 0);
    __atomic_store_n(&catalog.descriptor, d, __ATOMIC_RELEASE);
    return d;
}

}  // extern "C"

#define IDS_RECORD(name, base)                                                  \
    namespace {                                                                 \
    const TVikartIdsTriplet name##_triplets[3] = {                              \
        {0, (base), 5}, {2, (base), 1}, {1024, (base) + 300, 3}};               \
    }                                                                           \
    const TVikartIds name = {12, 3, name##_triplets};

IDS_RECORD(IDS_T5, 1000)
IDS_RECORD(IDS_ZUL16, 2000)
IDS_RECORD(IDS_ZUL32, 3000)
IDS_RECORD(IDS_ZUL_K461, 4000)
IDS_RECORD(IDS_ZUL_K461B, 5000)
IDS_RECORD(IDS_JAVA_10B, 6000)
IDS_RECORD(IDS_JAVA_10, 7000)
IDS_RECORD(IDS_IDPROTECT, 8000)
IDS_RECORD(IDS_MORVELA, 9000)
IDS_RECORD(IDS_MORVELA_MX, 10000)

#undef IDS_RECORD
