// Facet interfaces: every default raises 0xFACE; the applet base owns its
// facets with reset semantics and destroys them in reverse order.
#include "libapdu.internal"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace libapdu;

namespace {

unsigned short raisedCode(const std::function<void()>& call)
{
    try {
        call();
    } catch (const IException& e) {
        return e.code();
    }
    return 0;
}

struct Op {
    const char* name;
    std::function<void()> call;
};

void expectAllFace(const std::vector<Op>& ops, const char* what)
{
    for (const Op& op : ops)
        EXPECT_EQ(raisedCode(op.call), 0xFACE) << what << "::" << op.name;
}

std::vector<Op> fsOps(IAppFS& f)
{
    return {
        {"select", [&] { f.select(path{0x3F00}); }},
        {"create", [&] { f.create(1, CFileInfo()); }},
        {"remove", [&] { f.remove(); }},
        {"info", [&] { f.info(); }},
        {"list", [&] { f.list(1); }},
        {"read", [&] { bytes b(4); f.read(b, 0); }},
        {"write", [&] { f.write(bytes{1}, 0); }},
    };
}

std::vector<Op> pinOps(IAppPin& p)
{
    return {
        {"select", [&] { p.select(path{1}); }},
        {"login", [&] { p.login(bytes{1, 2, 3, 4}); }},
        {"change", [&] { p.change(bytes{1, 2, 3, 4}); }},
        {"logout", [&] { p.logout(); }},
        {"info", [&] { p.info(); }},
        {"pathUser", [&] { p.pathUser(); }},
        {"pathAdmin", [&] { p.pathAdmin(); }},
        {"pathGlobal", [&] { p.pathGlobal(); }},
        {"encoding", [&] { p.encoding(); }},
    };
}

std::vector<Op> infoOps(IAppInfo& i)
{
    return {
        {"rnd", [&] { i.rnd(8); }},
        {"isFips", [&] { i.isFips(); }},
        {"version", [&] { i.version(1); }},
        {"id", [&] { i.id(2); }},
        {"color", [&] { i.color(); }},
        {"memoryFree", [&] { i.memoryFree(); }},
        {"memoryTotal", [&] { i.memoryTotal(); }},
    };
}

std::vector<Op> labelOps(IAppLabel& l)
{
    return {
        {"read", [&] { l.read(); }},
        {"write", [&] { l.write(bytes{'x'}); }},
        {"encoding", [&] { l.encoding(); }},
    };
}

std::vector<Op> cryptoOps(IAppCrypto& c)
{
    return {
        {"select", [&] { c.select(path{1}); }},
        {"create", [&] { c.create(CCryptoInfo()); }},
        {"remove", [&] { c.remove(); }},
        {"info", [&] { c.info(); }},
        {"list", [&] { c.list(0x1001); }},
        {"encrypt", [&] { c.encrypt(bytes{1}); }},
        {"decrypt", [&] { c.decrypt(bytes{1}); }},
        {"provider", [&] { c.provider(0x1001); }},
    };
}

std::vector<Op> packOps(IAppPack& p)
{
    return {
        {"sm", [&] { bytes r(2); p.sm(bytes{0, 0xB0, 0, 0}, r); }},
        {"chain", [&] { bytes r(2); p.chain(bytes{0, 0xB0, 0, 0}, r); }},
        {"keyGet", [&] { p.keyGet(0); }},
        {"keyClear", [&] { p.keyClear(); }},
        {"keySet", [&] { p.keySet(0, bytes(16)); }},
        {"keySave", [&] { p.keySave(); }},
        {"keyRestore", [&] { p.keyRestore(); }},
    };
}

TEST(FacetDefaults, PlainInterfacesRaiseFaceFromEveryOperation)
{
    IAppFS fs;
    IAppPin pin;
    IAppInfo info;
    IAppLabel label;
    IAppCrypto crypto;
    IAppPack pack;
    expectAllFace(fsOps(fs), "IAppFS");
    expectAllFace(pinOps(pin), "IAppPin");
    expectAllFace(infoOps(info), "IAppInfo");
    expectAllFace(labelOps(label), "IAppLabel");
    expectAllFace(cryptoOps(crypto), "IAppCrypto");
    expectAllFace(packOps(pack), "IAppPack");
}

TEST(FacetDefaults, StubsRaiseFaceFromEveryOperation)
{
    expectAllFace(fsOps(IAppFS::stub), "IAppFS::stub");
    expectAllFace(pinOps(IAppPin::stub), "IAppPin::stub");
    expectAllFace(infoOps(IAppInfo::stub), "IAppInfo::stub");
    expectAllFace(labelOps(IAppLabel::stub), "IAppLabel::stub");
    expectAllFace(cryptoOps(IAppCrypto::stub), "IAppCrypto::stub");
    EXPECT_TRUE(IAppPin::EmptyPath.empty());
}

TEST(FacetDefaults, PathAccessorRaisesInsteadOfYieldingEmptyPath)
{
    const path* got = nullptr;
    EXPECT_EQ(raisedCode([&] { got = &IAppPin::stub.pathUser(); }), 0xFACE);
    EXPECT_EQ(got, nullptr);
}

TEST(FacetDefaults, OverridingOneOperationLeavesTheOthersUnsupported)
{
    struct LoginOnly : IAppPin {
        int logins = 0;
        void login(const bytes&) override { ++logins; }
    } pin;
    pin.login(bytes{1, 2, 3, 4});
    EXPECT_EQ(pin.logins, 1);
    EXPECT_EQ(raisedCode([&] { pin.change(bytes{5, 6, 7, 8}); }), 0xFACE);
    EXPECT_EQ(raisedCode([&] { pin.logout(); }), 0xFACE);
}

TEST(FacetDefaults, SenderControlDefaultRaisesFace)
{
    struct Minimal : ISender {
        void send(const bytes&, bytes&) override {}
        bytes atr() override { return {}; }
    } sender;
    bytes out(4);
    EXPECT_EQ(raisedCode([&] { sender.control(0x9C41264C, bytes{}, out); }), 0xFACE);
}

// Facets that log their destruction, installed into a test applet.
struct Log {
    std::vector<std::string> destroyed;
};

template <class Base>
struct Logged : Base {
    Logged(Log& l, std::string n) : log(l), name(std::move(n)) {}
    ~Logged() override { log.destroyed.push_back(name); }
    Log& log;
    std::string name;
};

struct TestApplet : IApplet {
    explicit TestApplet(Log& log)
    {
        m_error.reset(new Logged<IAppError>(log, "error"));
        m_pack.reset(new Logged<IAppPack>(log, "pack"));
        m_fs.reset(new Logged<IAppFS>(log, "fs"));
        m_pin.reset(new Logged<IAppPin>(log, "pin"));
        m_info.reset(new Logged<IAppInfo>(log, "info"));
        m_label.reset(new Logged<IAppLabel>(log, "label"));
        m_crypto.reset(new Logged<IAppCrypto>(log, "crypto"));
    }
    void setFs(IAppFS* f) { m_fs.reset(f); }
    void setPin(IAppPin* p) { m_pin.reset(p); }
};

TEST(AppletBase, HoldsPlainInterfacesAndNoSender)
{
    IApplet applet;
    EXPECT_EQ(applet.sender, nullptr);
    EXPECT_EQ(typeid(*applet.error()), typeid(IAppError));
    EXPECT_EQ(typeid(*applet.pack()), typeid(IAppPack));
    EXPECT_EQ(typeid(*applet.fs()), typeid(IAppFS));
    EXPECT_EQ(typeid(*applet.pin()), typeid(IAppPin));
    EXPECT_EQ(typeid(*applet.info()), typeid(IAppInfo));
    EXPECT_EQ(typeid(*applet.label()), typeid(IAppLabel));
    EXPECT_EQ(typeid(*applet.crypto()), typeid(IAppCrypto));
}

TEST(AppletBase, DestroysFacetsOnceInReverseFieldOrder)
{
    Log log;
    { TestApplet applet(log); }
    const std::vector<std::string> expected{"crypto", "label", "info", "pin", "fs", "pack", "error"};
    EXPECT_EQ(log.destroyed, expected);
}

TEST(AppletBase, ReplacingAFacetDestroysTheOldOneUnlessItIsStoredAgain)
{
    Log log;
    TestApplet applet(log);
    IAppFS* fs = applet.fs();
    applet.setFs(fs);
    EXPECT_TRUE(log.destroyed.empty());
    EXPECT_EQ(applet.fs(), fs);

    applet.setFs(new Logged<IAppFS>(log, "fs2"));
    EXPECT_EQ(log.destroyed, std::vector<std::string>{"fs"});
    EXPECT_NE(applet.fs(), fs);
}

TEST(AppletBase, EmptyFacetSlotRaisesFaceFromItsAccessor)
{
    Log log;
    TestApplet applet(log);
    applet.setPin(nullptr);
    EXPECT_EQ(raisedCode([&] { applet.pin(); }), 0xFACE);
    EXPECT_NE(applet.fs(), nullptr);
}

}  // namespace
