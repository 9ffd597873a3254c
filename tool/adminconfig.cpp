/*
 * Reads administrator secrets written as hexadecimal text from a line-based file: path picks the
 * file, readSecret finds the first definition of a name, and decodeHex writes its bytes into the
 * caller's buffer. The file content is wiped when readSecret returns, on every path. A value that
 * is found but malformed leaves the caller's buffer wiped; a missing or oversized file or an
 * unknown name leaves it untouched.
 */
#include "adminconfig.h"

#include "secret.h"

#include <QFile>

namespace adminconfig {

const char kZulAdminKey[] = "zul-admin-key";
const char kPicaAdminPin[] = "pica-admin-pin";

namespace {

const char kDefaultPath[] = "/etc/morvelaproperties/admin.conf";
// Far above any sensible file; a larger one is not read at all.
constexpr qint64 kMaxFileSize = 64 * 1024;

// Accepts both letter cases; -1 marks any character that is not a hex digit.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Counting '\r' as blank lets the lines of a CRLF file trim to the same text.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// Decodes straight into the caller's buffer so no other copy of the secret
// exists.
bool decodeHex(const char *hex, int size, int length, QByteArray &value)
{
    // A 24-byte key needs exactly 48 characters; 47 or 49 fail here before value is touched.
    if (size != 2 * length)
        return false;
    wipeBytes(value);
    value.resize(length);
    for (int i = 0; i < length; ++i) {
        const int high = hexDigit(hex[2 * i]);
        const int low = hexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            wipeBytes(value);
            return false;
        }
        // 'a' then '3' gives 10 << 4 | 3, the byte 0xA3.
        value[i] = char(high << 4 | low);
    }
    return true;
}

} // namespace

QString path()
{
    const QByteArray custom = qgetenv("MORVELA_ADMIN_CONF");
    return custom.isEmpty() ? QString::fromLatin1(kDefaultPath) : QString::fromLocal8Bit(custom);
}

bool readSecret(const char *name, int length, QByteArray &value)
{
    QFile file(path());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || file.size() > kMaxFileSize)
        return false;
    QByteArray content = file.read(kMaxFileSize);
    WipeOnExit wipeContent(content);

    const char *text = content.constData();
    const int nameLength = int(qstrlen(name));
    int start = 0;
    while (start < content.size()) {
        int end = content.indexOf('\n', start);
        if (end < 0)
            end = content.size();
        int b = start;
        int e = end;
        start = end + 1;
        while (b < e && isBlank(text[b]))
            ++b;
        while (e > b && isBlank(text[e - 1]))
            --e;
        if (b == e || text[b] == '#')
            continue;
        int eq = b;
        while (eq < e && text[eq] != '=')
            ++eq;
        if (eq == e)
            continue;
        int keyEnd = eq;
        while (keyEnd > b && isBlank(text[keyEnd - 1]))
            --keyEnd;
        // Requiring equal length keeps a name from matching a longer key that merely starts with
        // it.
        if (keyEnd - b != nameLength || qstrncmp(text + b, name, uint(nameLength)) != 0)
            continue;
        int v = eq + 1;
        while (v < e && isBlank(text[v]))
            ++v;
        // The first definition of a name is the one in force.
        return decodeHex(text + v, e - v, length, value);
    }
    return false;
}

} // namespace adminconfig
