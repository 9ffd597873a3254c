/*
 * Carries commands to the card through the applet's sender and checks their status words, reads
 * fixed-size status records, walks SIMPLE-TLV lists and wipes byte strings. SendCommand sizes the
 * answer buffer. Transmit adds the applet's status-word mapper and strips the word, and
 * StatusRecord builds on Transmit. AnswerWatch installs itself as the applet's sender for its
 * lifetime and forwards every call to the sender it replaced. Along the way it notes whether the
 * last answer came and was accepted, and its destructor puts the replaced sender back.
 */
#include "facet_common.h"

#include <algorithm>
#include <cstring>

namespace libapdu {

bytes SendCommand(IApplet& applet, const bytes& command, std::size_t capacity)
{
    if (!applet.sender)
        LIBAPDU_RAISE(0xFACE);
    // Two bytes beyond the data capacity hold SW1 SW2; capacity 256 gives a 258-byte buffer.
    bytes response(capacity + 2, 0);
    try {
        applet.sender->send(command, response);
    } catch (...) {
        Wipe(response);   // a failed transfer may have filled part of it
        throw;
    }
    return response;
}

bytes Transmit(IApplet& applet, const bytes& command, std::size_t capacity)
{
    bytes response = SendCommand(applet, command, capacity);
    IAppError* mapper = applet.error();
    try {
        mapper->raiseSW(mapper->extractSW(response));
    } catch (...) {
        Wipe(response);   // a warning answer may carry data
        throw;
    }
    response.resize(response.size() - 2);   // raiseSW passed, so at least the status word came
    return response;
}

bytes StatusRecord(IApplet& applet, const bytes& command, std::size_t length,
                   std::initializer_list<std::size_t> numbers)
{
    // 256 is the largest short Le; the record must lie within the data that came back.
    bytes data = Transmit(applet, command, 256);
    if (data.size() < length)
        LIBAPDU_RAISE(0x6281);
    data.resize(length);
    for (std::size_t offset : numbers) {
        // Reads big-endian, so bytes 01 02 give 0x0102, and stores the value in native order so
        // HostNumber can read it with a plain memcpy; each offset must lie below length minus one.
        const unsigned short v = static_cast<unsigned short>(data[offset] << 8 | data[offset + 1]);
        std::memcpy(data.data() + offset, &v, sizeof v);
    }
    return data;
}

unsigned short HostNumber(const bytes& record, std::size_t offset)
{
    unsigned short v;
    std::memcpy(&v, record.data() + offset, sizeof v);
    return v;
}

namespace tlv {

bool Find(const unsigned char* data, std::size_t size, unsigned char tag, Element& out, std::size_t shortest)
{
    // A tag and one length byte are the least any element needs, so smaller values are raised to
    // 2.
    shortest = std::max<std::size_t>(shortest, 2);
    std::size_t pos = 0;
    while (pos < size) {
        const unsigned char t = data[pos];
        if (t == 0x00 || t == 0xFF)
            return false;
        if (size - pos < shortest)
            return false;
        std::size_t length = data[pos + 1];
        std::size_t start = pos + 2;
        // Length byte FF announces two more length bytes, big-endian: 5A FF 01 00 means a 256-byte
        // value starting four bytes after the tag.
        if (length == 0xFF) {
            if (size - pos < 4)
                return false;
            length = static_cast<std::size_t>(data[pos + 2]) << 8 | data[pos + 3];
            start = pos + 4;
        }
        if (length > size - start)
            return false;
        if (t == tag) {
            out.tag = t;
            out.value = data + start;
            out.length = length;
            return true;
        }
        // Skips the value to the next tag; the length check above keeps pos within size.
        pos = start + length;
    }
    return false;
}

std::uint32_t Number(const Element& e)
{
    std::uint32_t n = 0;
    // Longer values keep only their first four bytes: 01 02 03 04 05 reads 0x01020304.
    for (std::size_t i = 0; i < e.length && i < 4; ++i)
        n = n << 8 | e.value[i];
    return n;
}

}  // namespace tlv

void Wipe(bytes& b)
{
    if (b.capacity() == 0)
        return;   // no buffer: data() may be null, which explicit_bzero refuses
    // The whole capacity: a string that was shrunk keeps its old bytes
    // beyond its size. Growing to the capacity does not reallocate.
    const std::size_t n = b.size();
    b.resize(b.capacity());
    // A clear the compiler may not drop, and far quicker than a byte loop.
    explicit_bzero(b.data(), b.size());
    b.resize(n);
}

AnswerWatch::AnswerWatch(IApplet& applet) : m_applet(applet), m_sender(applet.sender)
{
    if (!m_sender)
        LIBAPDU_RAISE(0xFACE);
    m_applet.sender = this;
}

AnswerWatch::~AnswerWatch()
{
    m_applet.sender = m_sender;
}

void AnswerWatch::send(const bytes& command, bytes& response)
{
    // Cleared first, so if the inner send throws, the watch records that nothing was answered.
    m_answered = false;
    m_sender->send(command, response);
    m_answered = true;
    m_refused = false;
    // Too short to hold a status word: counted as answered and not refused, so mayHaveRun reports
    // true.
    if (response.size() < 2)
        return;
    IAppError* mapper = m_applet.error();
    try {
        mapper->raiseSW(mapper->extractSW(response));
    } catch (const IException&) {
        // Only the status word is judged here; the exception is swallowed so that the caller's own
        // check raises it again with its code.
        m_refused = true;
    }
}

bytes AnswerWatch::atr()
{
    return m_sender->atr();
}

void AnswerWatch::control(unsigned int code, const bytes& in, bytes& out)
{
    m_sender->control(code, in, out);
}

bool AnswerWatch::mayHaveRun() const
{
    return m_answered && !m_refused;
}

void DeliverAnswer(const bytes& data, unsigned char sw1, unsigned char sw2, bytes& response)
{
    SecretBytes out;
    // Reserving the final size before filling avoids a reallocation that would leave a copy of the
    // data in freed memory; after the swap, out holds response's old bytes and wipes them when it
    // goes.
    out.get().reserve(data.size() + 2);
    out.get().assign(data.begin(), data.end());
    out.get().push_back(sw1);
    out.get().push_back(sw2);
    response.swap(out.get());
}

}  // namespace libapdu
