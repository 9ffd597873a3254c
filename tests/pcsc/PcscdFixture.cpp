/*
 * Runs a private pcscd with vpcd readers for tests. The constructor checks the environment and the
 * slot ports, makes a temporary directory and writes one reader.conf.d entry per reader name.
 * start() spawns pcscd with its output going to a log in that directory, then polls a PC/SC
 * context until every slot's reader name is listed; stop() ends it by signal. Slots are VpcdCard
 * objects kept in a map by (entry, slot) and made on first use. insert, remove and removeAll move
 * cards through them and, while pcscd runs, wait for each reader to follow. The destructor clears
 * the slots before stopping pcscd.
 */
#include "pcsc/PcscdFixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Handed to posix_spawn so that pcscd inherits the test process's environment.
extern char** environ;

namespace pcsctest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* const vpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
const char* const pcscdBinary = "/usr/sbin/pcscd";
// Port of entry 0, slot 0; port() adds 2 per entry and 1 for slot 1.
constexpr std::uint16_t firstPort = 35963;

// Whether connect() may pick the port as a client's own: in
// ip_local_port_range and not in ip_local_reserved_ports.
bool ephemeral(unsigned port)
{
    // A range file that cannot be read, or a port outside the range, counts as not ephemeral.
    // Otherwise the reserved list is read as comma-separated single ports or first-last ranges:
    // with "35963-35970,40000", port 35965 falls in the first item and is not ephemeral.
    unsigned low = 0, high = 0;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    if (!(range >> low >> high) || port < low || port > high)
        return false;
    std::ifstream reservedFile("/proc/sys/net/ipv4/ip_local_reserved_ports");
    std::string reserved;
    std::getline(reservedFile, reserved);
    std::istringstream items(reserved);
    for (std::string item; std::getline(items, item, ',');) {
        unsigned first = 0, last = 0;
        char dash = 0;
        std::istringstream one(item);
        if (!(one >> first))
            continue;
        // A lone number has no dash-and-end part, so the item covers just that one port.
        if (!(one >> dash >> last))
            last = first;
        if (port >= first && port <= last)
            return false;
    }
    return true;
}

} // namespace

PcscdFixture::PcscdFixture(std::vector<std::string> friendlyNames) : names_(std::move(friendlyNames))
{
    if (names_.empty())
        throw std::invalid_argument("PcscdFixture needs at least one reader entry");
    const char* inner = std::getenv("MORVELA_NETNS");
    if (!inner || std::string(inner) != "inner")
        throw std::runtime_error("PcscdFixture runs only under tests/pcsc/netns-run (own /run/pcscd and ports)");
    // Both slot ports of every entry are checked before any file is written.
    for (std::size_t k = 0; k < names_.size(); ++k)
        for (int s = 0; s < 2; ++s)
            if (ephemeral(port(k, s)))
                throw std::runtime_error("vpcd port " + std::to_string(port(k, s)) +
                                         " is an ephemeral port here: a reconnecting card could take it");
    // mkdtemp replaces the XXXXXX in place, so afterwards tmpl holds the path it created.
    char tmpl[] = "/tmp/morvela-pcscd-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("cannot make a directory for pcscd's configuration");
    dir_ = tmpl;
    writeConfiguration();
}

PcscdFixture::~PcscdFixture()
{
    slots_.clear(); // cards out first, so their threads do not wait for a new pcscd
    stop();
    std::error_code ec;
    // Errors go into ec and are ignored, so the destructor does not throw.
    fs::remove_all(dir_, ec);
}

std::string PcscdFixture::readerName(std::size_t entry, int slot) const
{
    // pcscd numbers entries of the same name 00, 01, ...
    const std::size_t same = std::size_t(std::count(names_.begin(), names_.begin() + long(entry), names_.at(entry)));
    // same counts the earlier entries that carry this name. With names {"A","B","A"}, entry 2 and
    // slot 1 give "A 01 01"; both numbers are printed as two hex digits.
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, " %02X %02X", unsigned(same), unsigned(slot));
    return names_.at(entry) + suffix;
}

std::uint16_t PcscdFixture::port(std::size_t entry, int slot) const
{
    // Entry 1, slot 1 gives 35963 + 2 + 1 = 35966.
    return std::uint16_t(firstPort + 2 * entry + std::size_t(slot));
}

void PcscdFixture::writeConfiguration()
{
    fs::create_directories(dir_ + "/reader.conf.d");
    for (std::size_t k = 0; k < names_.size(); ++k) {
        const std::string driver = dir_ + "/libifdvpcd-" + std::to_string(k) + ".so";
        fs::copy_file(vpcdDriver, driver, fs::copy_options::overwrite_existing);
        char portHex[16];
        // Only slot 0's port goes into the configuration, in hex: entry 1 has 35965, written
        // 0x8C7D.
        std::snprintf(portHex, sizeof portHex, "0x%04X", unsigned(port(k, 0)));
        std::ofstream conf(dir_ + "/reader.conf.d/reader-" + std::to_string(k));
        conf << "FRIENDLYNAME \"" << names_[k] << "\"\n"
             << "DEVICENAME /dev/null:" << portHex << "\n"
             << "LIBPATH " << driver << "\n"
             << "CHANNELID " << portHex << "\n";
        // Checked after the writes, so a failure to open the file or to write to it both end up
        // here.
        if (!conf)
            throw std::runtime_error("cannot write pcscd's reader configuration");
    }
}

std::string PcscdFixture::logTail() const
{
    std::ifstream in(dir_ + "/pcscd.log");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Keeps the last 4000 characters; a log that does not exist yet yields an empty string.
    return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
}

void PcscdFixture::start(std::chrono::milliseconds timeout)
{
    if (running())
        return;
    // A pcscd killed earlier may have left its socket behind.
    std::error_code ec;
    // Errors are ignored because these files are usually absent.
    fs::remove("/run/pcscd/pcscd.comm", ec);
    fs::remove("/run/pcscd/pcscd.pid", ec);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = dir_ + "/pcscd.log";
    // pcscd's stdout is appended to the log, so a start() after stop() keeps the earlier output.
    // stderr is duplicated onto the log and stdin reads /dev/null.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string conf = dir_ + "/reader.conf.d";
    // No APDU logging (-a): commands carry PINs and keys.
    const char* argv[] = {pcscdBinary, "--foreground", "--config", conf.c_str(), nullptr};
    pid_t pid = -1;
    const int err = posix_spawn(&pid, pcscdBinary, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        throw std::runtime_error("cannot start pcscd: " + std::string(std::strerror(err)));
    pid_ = pid;

    std::vector<std::string> wanted;
    for (std::size_t k = 0; k < names_.size(); ++k)
        for (int s = 0; s < 2; ++s)
            wanted.push_back(readerName(k, s));
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        // Checked every round so that a pcscd that exits early fails at once with its log, rather
        // than after the deadline. pid_ is cleared because waitpid has already reaped the child.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("pcscd ended at start:\n" + logTail());
        }
        try {
            // The short context timeout keeps each poll near 10 ms. A PcscError from the context
            // or from readers() only means pcscd is not answering yet.
            Context ctx(10ms);
            const auto have = ctx.readers();
            if (std::all_of(wanted.begin(), wanted.end(), [&](const std::string& r) {
                    return std::find(have.begin(), have.end(), r) != have.end();
                }))
                return;
        } catch (const PcscError&) {
            // not answering yet
        }
        if (Clock::now() >= deadline) {
            // Stopped before throwing so that a half-started pcscd does not outlive the failed
            // start.
            stop();
            throw std::runtime_error("pcscd did not list its readers in time:\n" + logTail());
        }
        std::this_thread::sleep_for(10ms);
    }
}

void PcscdFixture::stop()
{
    if (pid_ <= 0)
        return;
    // Sends SIGTERM, then polls every 5 ms for up to 5 s before SIGKILL and a blocking wait.
    // waitpid returning the pid, or an error, also ends the loop.
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + 5s;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
}

VpcdCard& PcscdFixture::slot(std::size_t entry, int slot)
{
    // operator[] inserts an empty pointer for a new key. It is filled here, so later calls return
    // the same VpcdCard on the same port.
    auto& p = slots_[{entry, slot}];
    if (!p)
        p = std::make_unique<VpcdCard>(port(entry, slot));
    return *p;
}

VpcdCard& PcscdFixture::insert(std::shared_ptr<sim::Card> card, std::size_t entry, int s,
                               std::chrono::milliseconds timeout)
{
    VpcdCard& v = slot(entry, s);
    // A card put in before pcscd saw the last one leave would look unchanged.
    v.remove();
    // Without pcscd there is no reader to watch, so the wait for empty is skipped.
    if (running() && !waitForCard(readerName(entry, s), CardState::empty, timeout))
        throw std::runtime_error("reader \"" + readerName(entry, s) + "\" still shows a card");
    v.insert(std::move(card), timeout);
    if (!waitForCard(readerName(entry, s), CardState::present, timeout))
        throw std::runtime_error("reader \"" + readerName(entry, s) + "\" does not show the inserted card");
    return v;
}

void PcscdFixture::remove(std::size_t entry, int s, std::chrono::milliseconds timeout)
{
    slot(entry, s).remove();
    if (running() && !waitForCard(readerName(entry, s), CardState::empty, timeout))
        throw std::runtime_error("reader \"" + readerName(entry, s) + "\" still shows a card");
}

std::vector<std::string> PcscdFixture::removeAll(std::chrono::milliseconds timeout)
{
    // Every card comes out before any waiting, so the readers empty in parallel; this happens even
    // when pcscd is not running.
    for (auto& [where, card] : slots_)
        card->remove();
    std::vector<std::string> failed;
    if (!running())
        return failed;
    const auto deadline = Clock::now() + timeout;
    for (auto& [where, card] : slots_) {
        try {
            const std::string reader = readerName(where.first, where.second);
            // All readers share one deadline. Once it has passed, left is clamped to zero, so
            // later readers get a single check instead of a negative timeout.
            const auto left = std::max(std::chrono::milliseconds(0),
                                       std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!waitForCard(reader, CardState::empty, left))
                failed.push_back("reader \"" + reader + "\" still shows a card");
        } catch (const std::exception& e) {
            // A throw for one reader is recorded as its message, and the remaining readers are
            // still waited for.
            failed.push_back(e.what());
        }
    }
    return failed;
}

VpcdCard& PcscdFixture::swap(std::shared_ptr<sim::Card> card, std::size_t entry, int s,
                             std::chrono::milliseconds timeout)
{
    return insert(std::move(card), entry, s, timeout);
}

} // namespace pcsctest
