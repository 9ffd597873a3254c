// File systems of the Java and Joker applets: folders and transparent files
// under the application root 3F00/6666/5000. The twins differ only in their
// class and instruction bytes.
#ifndef LIBAPDU_FS_JAVA_H
#define LIBAPDU_FS_JAVA_H

#include "appfs/fs_common.h"

namespace libapdu {

// Class and instruction bytes of one family's file commands.
struct JavaFsCodes {
    unsigned char select[2];
    unsigned char list[2];
    unsigned char read[2];
    unsigned char write[2];
    unsigned char create[2];
    unsigned char remove[2];
    unsigned char volatileUpdate[2];
};

class LIBAPDU_EXPORT CFSJavaFamily : public CFSCommon {
public:
    CFSJavaFamily(IApplet* applet, const JavaFsCodes& codes);
    ~CFSJavaFamily() override;

    void select(path p) override;
    void create(unsigned short id, CFileInfo info) override;
    void remove() override;
    CFileInfo info() override;
    std::vector<unsigned short> list(unsigned char kind) override;
    void read_bit(bytes& piece, unsigned short offset) override;
    void write_bit(const bytes& piece, unsigned short offset) override;
    unsigned short bit_size() override;

    // Announces a change of the file tree with 16 fresh random bytes.
    void volatile_update();

    const path& currentPath() const { return m_path; }

private:
    IApplet* m_applet;
    path m_path;          // absolute (3F00 first) once something was selected
    CFileInfo m_info;
    const JavaFsCodes& m_codes;
};

class LIBAPDU_EXPORT CFSJava : public CFSJavaFamily {
public:
    explicit CFSJava(IApplet* applet);
    ~CFSJava() override;
};

class LIBAPDU_EXPORT CFSJoker : public CFSJavaFamily {
public:
    explicit CFSJoker(IApplet* applet);
    ~CFSJoker() override;
};

}  // namespace libapdu

#endif
