// The host calls the plug-in from several threads at once: threads that each
// drive their own carrier contexts on their own simulated tokens through the
// whole main road, while other threads call the context-free entry points
// (media handles, IDS, version, resource record, catalog opener) and the
// crypto toolkit. Every result is checked here; the ThreadSanitizer flavour
// also catches unsynchronised accesses inside the plug-in.
#include "IdprotectScenario.h"
#include "Scenario.h"
#include "SimChannel.h"
#include "StoreScenario.h"
#include "VikartRoad.h"

#include "util.h"
#include "vkcrypto.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace standin {
namespace {

Plugin& plugin()
{
    static Plugin p(MORVELA_PLUGIN);
    return p;
}

constexpr int kContextThreads = 8;
constexpr int kEntryThreads = 8;

// Main roads per context thread; the build sets a small default where the
// run is slow (qemu, sanitizers). MORVELA_CONCURRENCY_ITERATIONS overrides it.
int iterations()
{
    if (const char* e = std::getenv("MORVELA_CONCURRENCY_ITERATIONS"))
        if (const int n = std::atoi(e); n > 0)
            return n;
    return MORVELA_CONCURRENCY_ITERATIONS;
}

// ------------------------------------------------------------ the families

// One row per family that binds: the models whose carriers take it and the
// road a host thread drives on a carrier of one of them. The road builds its
// own tokens; nothing is shared with other threads.
struct FamilyRoad {
    const char* name;
    std::vector<std::string> models;
    std::function<void(const Model&)> drive;
};

// Java and Joker: the main road with a token swap at its end, then the FIPS
// PIN change on a FIPS token.
std::function<void(const Model&)> zulRoad(const Family& family)
{
    return [&family](const Model& model) {
        {
            auto card = sim::makeZulToken(tokenOptions(family));
            auto other = sim::makeZulToken(tokenOptions(family, 0x00C0FFEE));
            SimChannel channel(card);
            runMainRoad(model, channel, *card, family, [&] { channel.setCard(other); });
        }
        auto fips = sim::makeZulToken(fipsOptions(family, true));
        SimChannel channel(fips);
        runFipsChange(model, channel, *fips);
    };
}

// T5, Zul16, Zul32 and Zul4 bind only on the models of their own ATRs: the
// road on the case of that model, then the FIPS PIN change on a FIPS Zul4.
std::function<void(const Model&)> vikartRoad(bool fips)
{
    return [fips](const Model& model) {
        const VikartCase* found = nullptr;
        for (const VikartCase& c : kVikartCases)
            if (model.function == c.function && c.fips == fips)
                found = &c;
        ASSERT_NE(found, nullptr) << model.function;
        const VikartCase& vc = *found;
        {
            auto card = makeVikartToken(vc);
            auto other = makeVikartToken(vc, 0x60);
            SimChannel channel(card);
            runVikartRoad(model, channel, *card, vc, [&] { channel.setCard(other); });
        }
        if (vc.fips) {
            auto card = makeVikartToken(vc);
            SimChannel channel(card);
            runVikartFipsChange(model, channel, *card);
        }
    };
}

// Idprotect: the road, its PIN change under secure messaging included.
std::function<void(const Model&)> idprotectRoad()
{
    return [](const Model& model) {
        auto card = sim::makeIdprotectToken(idprotectOptions());
        auto other = sim::makeIdprotectToken(idprotectOptions(0x00C0FFEE));
        SimChannel channel(card);
        runIdprotectRoad(model, channel, *card, [&] { channel.setCard(other); });
    };
}

// DataStore and Gost: the road on an object-keeping token.
std::function<void(const Model&)> storeRoad(const StoreFamily& family)
{
    return [&family](const Model& model) {
        auto card = family.make(0x0A1B2CFF);
        auto other = family.make(0x00C0FFEE);
        SimChannel channel(card);
        runStoreRoad(model, channel, *card, family, [&] { channel.setCard(other); });
    };
}

// The families selected by AID on the models of the Java and Idprotect
// tokens; T5, Zul16, Zul32 and Zul4 each on the models of its own ATRs.
const std::vector<FamilyRoad>& familyRoads()
{
    static const std::vector<FamilyRoad> rows = {
        {"Java", kJavaJokerModels, zulRoad(kJava)},
        {"Joker", kJavaJokerModels, zulRoad(kJoker)},
        {"T5", {"vikart_t5_media_get_handle"}, vikartRoad(false)},
        {"Zul16", {"vikart_zul16_media_get_handle"}, vikartRoad(false)},
        {"Zul32", {"vikart_zul32_media_get_handle"}, vikartRoad(false)},
        {"Zul4", {"vikart_zul_k461_media_get_handle", "vikart_zul_k461b_media_get_handle"}, vikartRoad(false)},
        {"Zul4 FIPS", {"vikart_zul_k461_media_get_handle", "vikart_zul_k461b_media_get_handle"}, vikartRoad(true)},
        {"Idprotect", kIdprotectModels, idprotectRoad()},
        {"DataStore", kJavaJokerModels, storeRoad(kDataStore)},
        {"Gost", kJavaJokerModels, storeRoad(kGost)},
    };
    return rows;
}

struct Assignment {
    const FamilyRoad* road;
    std::string model;
};

// Every family on every model that binds it, taken family by family: the
// first models of all families, then their second ones, and so on, so that
// even a short run drives every family.
std::vector<Assignment> assignments()
{
    std::vector<Assignment> out;
    for (std::size_t i = 0;; ++i) {
        const std::size_t before = out.size();
        for (const FamilyRoad& r : familyRoads())
            if (i < r.models.size())
                out.push_back({&r, r.models[i]});
        if (out.size() == before)
            return out;
    }
}

// ------------------------------------------------ context-free entry points

struct ModelIds {
    const char* function;
    std::uint32_t base;
};

const ModelIds kModelIds[] = {
    {"vikart_t5_media_get_handle", 1000},        {"vikart_zul16_media_get_handle", 2000},
    {"vikart_zul32_media_get_handle", 3000},     {"vikart_zul_k461_media_get_handle", 4000},
    {"vikart_zul_k461b_media_get_handle", 5000}, {"vikart_java_10b_media_get_handle", 6000},
    {"vikart_java_10_media_get_handle", 7000},   {"athena_idprotect_media_get_handle", 8000},
    {"morvela_media_get_handle", 9000},          {"morvela_mx_media_get_handle", 10000},
};

// The catalog descriptor as the host reads it from the holder.
nl_catd heldDescriptor(const TVikartCatalog* c)
{
    return __atomic_load_n(&c->descriptor, __ATOMIC_ACQUIRE);
}

// One round over every model's context-free handlers and the catalog.
void entryRound(const TVikartResource* resource, nl_catd& seen)
{
    for (const ModelIds& m : kModelIds) {
        SCOPED_TRACE(m.function);
        auto get = reinterpret_cast<TSupSysMediaGetHandle>(plugin().symbol(m.function));
        ASSERT_NE(get, nullptr);
        const Model& model = plugin().model(m.function);
        ASSERT_EQ(get(), model.handle);

        TSupSysInfoIDSBlock_ ids{};
        ids.size = sizeof ids;
        ASSERT_EQ(model.table.at(SUPSYS_FUN_IDS_BLOCK)(nullptr, &ids), 0);
        EXPECT_EQ(ids.size, 12u);
        ASSERT_EQ(ids.count, 3u);
        const auto* t = static_cast<const std::uint32_t*>(ids.triplets);
        const std::uint32_t expected[9] = {0, m.base, 5, 2, m.base, 1, 1024, m.base + 300, 3};
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(t[i], expected[i]) << i;

        TSupSysInfoVersionSupport_ v{};
        v.size = sizeof v;
        v.value[1] = 0x55;
        ASSERT_EQ(model.table.at(SUPSYS_FUN_VERSIONSUPPORT)(nullptr, &v), 0);
        EXPECT_EQ(v.value[0], 3u);
        EXPECT_EQ(v.value[1], 0u);

        TReaderInfoPasswdInfo_ p{};
        p.size = sizeof p;
        p.kind = 3;
        ASSERT_EQ(model.table.at(VIKART_FUN_PASSWD_LENGTH)(nullptr, &p), 0);
        EXPECT_EQ(p.longest, 64u);
        EXPECT_EQ(p.shortest, 4u);

        TSupSysInfoInstance_ in{};
        in.size = sizeof in;
        ASSERT_EQ(model.table.at(SUPSYS_FUN_INSTANCE)(nullptr, &in), 0);
        ASSERT_EQ(in.resource, resource);
        const TVikartVersion* version = resource->version;
        EXPECT_EQ(version->numbers[0], 1u);
        EXPECT_EQ(version->numbers[2], 100u);

        // Every caller gets the one descriptor the first caller opened.
        const nl_catd d = resource->catalog->open();
        ASSERT_NE(d, reinterpret_cast<nl_catd>(-1));
        if (seen == reinterpret_cast<nl_catd>(-1))
            seen = d;
        ASSERT_EQ(d, seen);
        EXPECT_EQ(heldDescriptor(resource->catalog), d);
        EXPECT_STRNE(catgets(d, 1, static_cast<int>(m.base), "missing"), "missing");
    }
}

// The toolkit as the plug-in exports it.
struct Toolkit {
    decltype(&vkCryptoHashInit) hashInit;
    decltype(&vkCryptoHashUpdate) hashUpdate;
    decltype(&vkCryptoHashResult) hashResult;
    decltype(&vkCryptoCbcInit) cbcInit;
    decltype(&vkCryptoCbcFinal) cbcFinal;
    decltype(&vkCryptoEcbInit) ecbInit;
    decltype(&vkCryptoFree) free;
    vkCryptoAlgorithm sha1;
    vkCryptoAlgorithm des3;

    template <class F>
    static F get(const char* name)
    {
        return reinterpret_cast<F>(plugin().symbol(name));
    }
    Toolkit()
        : hashInit(get<decltype(hashInit)>("vkCryptoHashInit")),
          hashUpdate(get<decltype(hashUpdate)>("vkCryptoHashUpdate")),
          hashResult(get<decltype(hashResult)>("vkCryptoHashResult")),
          cbcInit(get<decltype(cbcInit)>("vkCryptoCbcInit")),
          cbcFinal(get<decltype(cbcFinal)>("vkCryptoCbcFinal")),
          ecbInit(get<decltype(ecbInit)>("vkCryptoEcbInit")),
          free(get<decltype(free)>("vkCryptoFree")),
          sha1(get<vkCryptoAlgorithm>("vkCryptoAlgSHA1")),
          des3(get<vkCryptoAlgorithm>("vkCryptoAlgDES3"))
    {
    }
    bool complete() const
    {
        return hashInit && hashUpdate && hashResult && cbcInit && cbcFinal && ecbInit && free && sha1 && des3;
    }
};

Bytes opensslSha1(const Bytes& data)
{
    Bytes md(20);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sha1(), nullptr), 1);
    md.resize(n);
    return md;
}

// Three-key triple DES CBC of data already padded to whole blocks.
Bytes opensslDes3Cbc(const Bytes& key, const Bytes& iv, const Bytes& padded)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes out(padded.size() + 8);
    int n = 0, m = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_des_ede3_cbc(), nullptr, key.data(), iv.data()), 1);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &n, padded.data(), static_cast<int>(padded.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + n, &m), 1);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

// One round of toolkit calls; after each, this thread's rv holds exactly
// what the call returned, whatever the other threads' calls gave.
void cryptoRound(const Toolkit& tk, std::uint32_t* rv, int thread, int round)
{
    const Bytes data = pattern(static_cast<std::size_t>(1 + (thread * 31 + round) % 200),
                               static_cast<std::uint8_t>(thread));
    {
        vkCryptoContext c{};
        ASSERT_EQ(tk.hashInit(&c, tk.sha1), VK_CRYPTO_OK);
        ASSERT_EQ(tk.hashUpdate(&c, data.data(), static_cast<std::int32_t>(data.size())), VK_CRYPTO_OK);
        Bytes md(20);
        std::int32_t n = 0;
        ASSERT_EQ(tk.hashResult(&c, md.data(), &n), VK_CRYPTO_OK);
        EXPECT_EQ(*rv, VK_CRYPTO_OK);
        EXPECT_EQ(md, opensslSha1(data));
        tk.free(&c);
    }
    // Half of the threads fail on purpose while the others succeed.
    if ((thread + round) % 2 == 0) {
        vkCryptoContext c{};
        const unsigned char key[5] = {};
        EXPECT_EQ(tk.ecbInit(&c, tk.des3, VK_CRYPTO_ENCRYPT, key, 5), VK_CRYPTO_BAD_ARGUMENT);
        std::this_thread::yield();
        EXPECT_EQ(*rv, VK_CRYPTO_BAD_ARGUMENT);
        tk.free(&c);
    }
    {
        const Bytes key = pattern(24, static_cast<std::uint8_t>(0x40 + thread));
        const Bytes iv = pattern(8, static_cast<std::uint8_t>(round));
        vkCryptoContext c{};
        ASSERT_EQ(tk.cbcInit(&c, tk.des3, VK_CRYPTO_ENCRYPT, key.data(), 24, iv.data(), 8), VK_CRYPTO_OK);
        std::int32_t n = 0;
        ASSERT_EQ(tk.cbcFinal(&c, data.data(), static_cast<std::int32_t>(data.size()), VK_CRYPTO_PAD_ISO2, nullptr,
                              &n),
                  VK_CRYPTO_OK);
        Bytes out(static_cast<std::size_t>(n));
        ASSERT_EQ(tk.cbcFinal(&c, data.data(), static_cast<std::int32_t>(data.size()), VK_CRYPTO_PAD_ISO2,
                              out.data(), &n),
                  VK_CRYPTO_OK);
        EXPECT_EQ(*rv, VK_CRYPTO_OK);
        out.resize(static_cast<std::size_t>(n));
        Bytes padded = data;
        padded.push_back(0x80);
        while (padded.size() % 8)
            padded.push_back(0);
        EXPECT_EQ(out, opensslDes3Cbc(key, iv, padded));
        tk.free(&c);
    }
}

// Mappings of the catalog file in this process: one per catalog handle.
int catalogMappings()
{
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find("/librdrmorvela.cat") != std::string::npos)
            ++n;
    return n;
}

// Holds every thread back until all have started.
class StartLine {
public:
    void wait()
    {
        std::unique_lock<std::mutex> l(m_mutex);
        m_cv.wait(l, [this] { return m_open; });
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

TEST(Concurrency, ContextsAndEntryPointsOnManyThreadsAtOnce)
{
    setenv("NLSPATH", MORVELA_CATALOG_DIR "/%N.cat", 1);
    Plugin& p = plugin();
    auto* slot = static_cast<TVikartResource* const*>(p.symbol("VK_RESOURCE"));
    ASSERT_NE(slot, nullptr);
    const TVikartResource* resource = *slot;
    ASSERT_EQ(heldDescriptor(resource->catalog), reinterpret_cast<nl_catd>(-1));
    const Toolkit toolkit;
    ASSERT_TRUE(toolkit.complete());

    const std::vector<Assignment> work = assignments();
    const int rounds = iterations();
    std::atomic<int> roadsDone{0};
    std::atomic<bool> contextsFinished{false};
    std::atomic<long> entryRounds{0};
    StartLine start;

    std::vector<std::thread> threads;
    for (int t = 0; t < kContextThreads; ++t)
        threads.emplace_back([&, t] {
            start.wait();
            for (int i = 0; i < rounds; ++i) {
                // Together the threads take the assignments in order, each
                // a different one at a time.
                const Assignment& a = work[static_cast<std::size_t>(t + i * kContextThreads) % work.size()];
                SCOPED_TRACE(std::string(a.road->name) + " on " + a.model + ", thread " + std::to_string(t) +
                             ", road " + std::to_string(i));
                a.road->drive(plugin().model(a.model));
                ++roadsDone;
            }
        });
    for (int t = 0; t < kEntryThreads; ++t)
        threads.emplace_back([&, t] {
            auto* rv = static_cast<std::uint32_t*>(plugin().symbol("rv"));
            ASSERT_NE(rv, nullptr);
            nl_catd seen = reinterpret_cast<nl_catd>(-1);
            start.wait();
            // Keep calling while the contexts work, and at least a few rounds.
            for (int r = 0; r < 4 || !contextsFinished.load(); ++r) {
                entryRound(resource, seen);
                cryptoRound(toolkit, rv, t, r);
                ++entryRounds;
                if (::testing::Test::HasFatalFailure())
                    return;
            }
        });
    start.open();
    for (int t = 0; t < kContextThreads; ++t)
        threads[static_cast<std::size_t>(t)].join();
    contextsFinished = true;
    for (std::size_t t = kContextThreads; t < threads.size(); ++t)
        threads[t].join();

    EXPECT_EQ(roadsDone.load(), kContextThreads * rounds);
    EXPECT_GE(entryRounds.load(), 4L * kEntryThreads);
    // One catalog handle for the whole process, held in the holder.
    const nl_catd d = heldDescriptor(resource->catalog);
    ASSERT_NE(d, reinterpret_cast<nl_catd>(-1));
    EXPECT_EQ(resource->catalog->open(), d);
    EXPECT_EQ(catalogMappings(), 1);
    RecordProperty("roads", roadsDone.load());
    RecordProperty("entryRounds", static_cast<int>(entryRounds.load()));
}

}  // namespace
}  // namespace standin
