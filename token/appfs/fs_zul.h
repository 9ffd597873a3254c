// File systems of the Zul applet: an ISO file tree under the application
// root 3F00/6666 (3F00/6666/5000 in FIPS mode), FCI answers, a change stamp
// in 3F00/6666/0001 after every create and delete. The Zul4 models differ in
// their create templates and the tag of a file's size.
#ifndef LIBAPDU_FS_ZUL_H
#define LIBAPDU_FS_ZUL_H

#include "appfs/fs_common.h"

namespace libapdu {

class LIBAPDU_EXPORT CFSZul : public CFSCommon {
public:
    explicit CFSZul(IApplet* applet);
    ~CFSZul() override;

    void select(path p) override;
    void create(unsigned short id, CFileInfo info) override;
    void remove() override;
    CFileInfo info() override;
    std::vector<unsigned short> list(unsigned char kind) override;
    void read_bit(bytes& piece, unsigned short offset) override;
    void write_bit(const bytes& piece, unsigned short offset) override;
    unsigned short bit_size() override;
    // The FCI tag that holds a file's size.
    virtual unsigned char tag_file_size() const;

    // Announces a change of the file tree: 16 fresh random bytes written to
    // the stamp file. Never fails with a library code.
    void volatile_update();

    const path& currentPath() const { return m_path; }

protected:
    // Sends a create command and runs the stamp update after it.
    void sendCreate(const bytes& command);

    IApplet* m_applet;

private:
    path m_path;          // absolute (3F00 first) once something was selected
    CFileInfo m_info;
};

class LIBAPDU_EXPORT CFSZul4 : public CFSZul {
public:
    explicit CFSZul4(IApplet* applet);
    ~CFSZul4() override;
    void create(unsigned short id, CFileInfo info) override;
    unsigned char tag_file_size() const override;
};

}  // namespace libapdu

#endif
