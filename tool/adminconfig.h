#pragma once

#include <QByteArray>
#include <QString>

// Administrator secrets of token initialization, kept in a system-wide file
// of the program, never in the code:
//
//   /etc/morvelaproperties/admin.conf (MORVELA_ADMIN_CONF names another file)
//
//   # lines "name = hexadecimal digits"; '#' starts a comment line
//   zul-admin-key  = <48 hex digits: the 24-byte triple-DES key>
//   pica-admin-pin = <16 hex digits: the 8 PIN bytes>
//
// A secret is read for one operation only; the caller wipes it afterwards.
namespace adminconfig {

extern const char kZulAdminKey[];
extern const char kPicaAdminPin[];

// The file in use: MORVELA_ADMIN_CONF when set, else the system-wide one.
QString path();

// The secret of that name, exactly `length` bytes long; false when the file,
// the name or a well-formed value of that length is missing.
bool readSecret(const char *name, int length, QByteArray &value);

} // namespace adminconfig
