// Command APDUs as bytes: the library's parse_capdu, and the plug-in's
// sender, which splits a command into the host's APDU record. The first two
// bytes give the response buffer's size, the rest is the command. Whatever
// the sender puts in the record must lie inside the command.
#include "common/FuzzInput.h"

#include "libapdu.internal"
#include "sender.h"

#include <cstdlib>

struct TSupSysEContext_ {
    const libapdu::bytes* command = nullptr;
};

namespace {

std::uint32_t checkRecord(TSupSysEContext_* host, TSCardInfoAPDU_* apdu)
{
    const libapdu::bytes& c = *host->command;
    if (apdu->lc > 0) {
        if (!apdu->data || apdu->data < c.data() || apdu->lc > c.size() ||
            apdu->data + apdu->lc > c.data() + c.size())
            std::abort();
    }
    apdu->le = 0;
    apdu->sw1 = 0x90;
    apdu->sw2 = 0x00;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const std::size_t capacity = in.word() % 1024;
    const fuzz::Bytes rest = in.take(size);
    const libapdu::bytes command(rest.begin(), rest.end());

    libapdu::bytes header, body;
    unsigned short le = 0;
    try {
        libapdu::IAPDUDefinitions::parse_capdu(command, header, body, le);
        if (header.size() != 4 || body.size() > command.size())
            std::abort();
    } catch (const CAException&) {
    } catch (...) {
        fuzz::foreignException("parse_capdu");
    }

    TSupSysEContext_ host;
    host.command = &command;
    CCryptoProAPDUSender sender(checkRecord, &host, libapdu::bytes());
    libapdu::bytes response(capacity);
    try {
        sender.send(command, response);
    } catch (const CAException&) {
    } catch (...) {
        fuzz::foreignException("the sender");
    }
    return 0;
}
