/*
 * Shared card bed for the tool tests: one pcscd fixture with a single simulated reader, started on
 * first use, into which tests insert and remove cards. transactionFree checks from a second PC/SC
 * client thread whether a transaction can be begun. AdminConf writes a secrets file into its
 * temporary directory and points MORVELA_ADMIN_CONF at it while the object lives.
 */
#include "cardbed.h"

#include "pcsc/PcscdFixture.h"

#include <QFile>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace bed {

namespace {

pcsctest::PcscdFixture &fixture()
{
    // As a function-local static, the fixture is built and started once, on the first call, so
    // every helper below talks to the same reader.
    static std::unique_ptr<pcsctest::PcscdFixture> pcscd = [] {
        auto f = std::make_unique<pcsctest::PcscdFixture>(std::vector<std::string>{"Zelt Morvela MV"});
        f->start();
        return f;
    }();
    return *pcscd;
}

QByteArray hexOf(const sim::Bytes &bytes)
{
    // Hex-encodes the bytes in lowercase for the secrets file.
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size())).toHex();
}

} // namespace

QString reader()
{
    return QString::fromStdString(fixture().readerName());
}

void insert(std::shared_ptr<sim::Card> card)
{
    fixture().insert(std::move(card));
}

void remove()
{
    fixture().remove();
}

bool transactionFree(const std::function<void()> &releaseHolder)
{
    std::atomic<bool> done{false};
    std::atomic<bool> acquired{false};
    const std::string name = reader().toStdString();
    // The probe runs on its own thread because SCardBeginTransaction blocks while another handle
    // holds a transaction.
    std::thread client([&] {
        SCARDCONTEXT context = 0;
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) == SCARD_S_SUCCESS) {
            if (SCardConnect(context, name.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                             &protocol)
                == SCARD_S_SUCCESS) {
                if (SCardBeginTransaction(card) == SCARD_S_SUCCESS) {
                    // Ended at once so the probe itself never keeps the card.
                    acquired = true;
                    SCardEndTransaction(card, SCARD_LEAVE_CARD);
                }
                SCardDisconnect(card, SCARD_LEAVE_CARD);
            }
            SCardReleaseContext(context);
        }
        done = true;
    });
    // Polls for up to three seconds; the probe must both finish and have acquired the transaction
    // within that window.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool inTime = done && acquired;
    // A probe still blocked needs the holder to let go, or the join below could wait indefinitely,
    // so releaseHolder runs only in that case.
    if (!done)
        releaseHolder();
    client.join();
    return inTime;
}

AdminConf::AdminConf()
{
    // Writes the simulator's Zul admin key and Pica admin PIN as hex under zul-admin-key and
    // pica-admin-pin.
    write("# the simulator's own secrets\nzul-admin-key = " + hexOf(sim::testAdminKey())
          + "\npica-admin-pin = " + hexOf(sim::testPicaAdminPin()) + "\n");
}

AdminConf::AdminConf(const QByteArray &content)
{
    write(content);
}

void AdminConf::write(const QByteArray &content)
{
    if (!m_dir.isValid())
        throw std::runtime_error("no temporary directory");
    const QString path = m_dir.filePath("admin.conf");
    QFile file(path);
    // A failed open or a short write throws before the variable is set.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        throw std::runtime_error("cannot write the administrator secrets file");
    setenv("MORVELA_ADMIN_CONF", path.toLocal8Bit().constData(), 1);
}

AdminConf::~AdminConf()
{
    // Unset on destruction so the variable does not outlive the directory it points into.
    unsetenv("MORVELA_ADMIN_CONF");
}

} // namespace bed
