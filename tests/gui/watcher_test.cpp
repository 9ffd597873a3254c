// The reader watcher against a pcscd of the test's own.
#include <QElapsedTimer>
#include <QObject>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TokenWatcher.h"
#include "gui_support.h"
#include "pcsc/GtestSupport.h"
#include "pcsc/Pcsc.h"
#include "pcsc/PcscdFixture.h"
#include "sim/Tokens.h"

namespace {

using namespace std::chrono_literals;

// Twelve readers: more than a fixed table of ten could hold.
const std::vector<std::string> friendlyNames = {"Reader A", "Reader B", "Reader C", "Reader D", "Reader E",
                                                "Считыватель Ж"};

// Collects the watcher's reports in the GUI thread, as "+name" and "-name".
class Reports : public QObject
{
public:
    explicit Reports(TokenWatcher& watcher)
    {
        connect(&watcher, &TokenWatcher::tokenAdded, this, [this](const QString& name) { log << "+" + name; });
        connect(&watcher, &TokenWatcher::tokenRemoved, this, [this](const QString& name) { log << "-" + name; });
    }
    bool waitForCount(int count, std::chrono::milliseconds deadline = 10s)
    {
        return guitest::waitFor([&] { return log.size() >= count; }, deadline);
    }
    QStringList log;
};

class WatcherTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        pcscd = std::make_unique<pcsctest::PcscdFixture>(friendlyNames);
        pcscd->start();
    }
    static void TearDownTestSuite() { pcscd.reset(); }

    void TearDown() override
    {
        watcher.reset();
        pcsctest::removeAllCards(*pcscd);
        if (!pcscd->running())
            pcscd->start();
    }

    void insert(std::size_t entry, int slot) { pcscd->insert(sim::makeZulToken(), entry, slot); }
    QString name(std::size_t entry, int slot) const { return QString::fromStdString(pcscd->readerName(entry, slot)); }
    // The names in the order pcscd lists its readers, each with a prefix.
    static QStringList inListOrder(const QString& prefix, const QStringList& names)
    {
        QStringList ordered;
        for (const std::string& reader : pcsctest::Context().readers()) {
            const QString name = QString::fromStdString(reader);
            if (names.contains(name))
                ordered << prefix + name;
        }
        return ordered;
    }
    Reports& start()
    {
        watcher = std::make_unique<TokenWatcher>();
        reports = std::make_unique<Reports>(*watcher);
        watcher->start();
        return *reports;
    }

    static std::unique_ptr<pcsctest::PcscdFixture> pcscd;
    std::unique_ptr<TokenWatcher> watcher;
    std::unique_ptr<Reports> reports;
};

std::unique_ptr<pcsctest::PcscdFixture> WatcherTest::pcscd;

TEST_F(WatcherTest, TokensPresentAtStartComeInReaderListOrder)
{
    insert(3, 1);
    insert(0, 0);
    insert(5, 1);
    Reports& r = start();
    ASSERT_TRUE(r.waitForCount(3));
    EXPECT_EQ(r.log, inListOrder("+", {name(0, 0), name(3, 1), name(5, 1)}));
}

TEST_F(WatcherTest, EveryReaderIsWatchedPastTheTenth)
{
    Reports& r = start();
    insert(5, 0);
    insert(5, 1);
    ASSERT_TRUE(r.waitForCount(2));
    EXPECT_EQ(QSet<QString>(r.log.begin(), r.log.end()), (QSet<QString>{"+" + name(5, 0), "+" + name(5, 1)}));
    EXPECT_EQ(name(5, 1).toUtf8().toStdString(), pcscd->readerName(5, 1)) << "names keep their UTF-8 bytes";

    pcscd->remove(5, 1);
    ASSERT_TRUE(r.waitForCount(3));
    EXPECT_EQ(r.log.last(), "-" + name(5, 1));
    // Reports come in poll order: a second report of the card still present
    // would come before that of its later removal.
    pcscd->remove(5, 0);
    ASSERT_TRUE(r.waitForCount(4));
    EXPECT_EQ(r.log.mid(2), (QStringList{"-" + name(5, 1), "-" + name(5, 0)}))
        << "a present card is reported once: " << r.log.join(' ').toStdString();
}

TEST_F(WatcherTest, EmptyReaderOrForeignCardWithAtrOnly)
{
    Reports& r = start();
    pcscd->insert(sim::makeForeignCard(), 2, 0);
    ASSERT_TRUE(r.waitForCount(1));
    EXPECT_EQ(r.log, QStringList{"+" + name(2, 0)}) << "the watcher reports every card with an ATR";
}

TEST_F(WatcherTest, ServiceRestartReportsLostTokensAndFindsThemAgain)
{
    insert(1, 0);
    insert(4, 1);
    Reports& r = start();
    ASSERT_TRUE(r.waitForCount(2));
    QStringList firstSeen = r.log;
    pcscd->stop();
    ASSERT_TRUE(r.waitForCount(4)) << r.log.join(' ').toStdString();
    EXPECT_EQ(r.log.mid(2), firstSeen.replaceInStrings(QRegularExpression("^\\+"), "-")) << "in the order first seen";
    pcscd->start();
    ASSERT_TRUE(r.waitForCount(6, 15s)) << r.log.join(' ').toStdString();
    // The cards come back one by one, each when pcscd first sees it again.
    const QStringList back = r.log.mid(4);
    EXPECT_EQ(QSet<QString>(back.begin(), back.end()), (QSet<QString>{"+" + name(1, 0), "+" + name(4, 1)}));
}

TEST_F(WatcherTest, StopsPromptlyWithAndWithoutService)
{
    insert(0, 0);
    for (bool service : {true, false}) {
        // The watcher is in its loop once it has reported the token, and
        // without the service once it has reported the token lost.
        Reports& r = start();
        ASSERT_TRUE(r.waitForCount(1));
        if (!service) {
            pcscd->stop();
            ASSERT_TRUE(r.waitForCount(2));
        }
        QElapsedTimer timer;
        timer.start();
        watcher->stop();
        EXPECT_TRUE(watcher->isFinished());
        EXPECT_LT(timer.elapsed(), 500) << (service ? "with" : "without") << " pcscd";
        watcher.reset();
    }
}

} // namespace
