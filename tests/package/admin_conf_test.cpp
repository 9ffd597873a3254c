// The simulator's administrator secrets file that the README's recipe names
// gives the program exactly the secrets the simulated tokens expect.
#include "adminconfig.h"
#include "sim/Tokens.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

QByteArray bytes(const sim::Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size()));
}

TEST(SimulatorAdminConf, HoldsTheSimulatedTokensSecrets)
{
    setenv("MORVELA_ADMIN_CONF", MORVELA_SIM_ADMIN_CONF, 1);
    QByteArray key;
    ASSERT_TRUE(adminconfig::readSecret(adminconfig::kZulAdminKey, 24, key));
    EXPECT_EQ(key, bytes(sim::testAdminKey()));
    QByteArray pin;
    ASSERT_TRUE(adminconfig::readSecret(adminconfig::kPicaAdminPin, 8, pin));
    EXPECT_EQ(pin, bytes(sim::testPicaAdminPin()));
    unsetenv("MORVELA_ADMIN_CONF");
}

} // namespace
