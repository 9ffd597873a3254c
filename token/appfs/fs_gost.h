// File system of the Gost applet, emulated on its objects: every file is an
// object of class 4 whose attributes hold its path, size and content (a
// read-protected file keeps its content in a private object of its own);
// folders exist only through the paths of the files below them.
#ifndef LIBAPDU_FS_GOST_H
#define LIBAPDU_FS_GOST_H

#include "appfs/fs_common.h"

#include <cstdint>
#include <vector>

namespace libapdu {

class LIBAPDU_EXPORT CFSGost : public CFSCommon {
public:
    struct CAtribute {
        std::uint32_t number = 0;
        bytes value;
    };
    struct CFileInfoEx {
        CFileInfo info;
        path location;
        unsigned short handle = 0;    // 0 for folders
        unsigned short priv = 0;      // private content object, 0 none
        // The link named no private object when the table was read.
        bool doubtful = false;
    };

    explicit CFSGost(IApplet* applet);
    ~CFSGost() override;

    void select(path p) override;
    void create(unsigned short id, CFileInfo info) override;
    void remove() override;
    CFileInfo info() override;
    std::vector<unsigned short> list(unsigned char kind) override;
    void read(bytes& buffer, unsigned short offset) override;
    void read_bit(bytes& piece, unsigned short offset) override;
    void write_bit(const bytes& piece, unsigned short offset) override;
    unsigned short bit_size() override;

    void init();
    unsigned short newFile();
    void removeFile(unsigned short handle);
    void setAtr(unsigned short handle, std::uint32_t attribute, const bytes& value);
    bytes getAtr(unsigned short handle, std::uint32_t attribute);
    std::vector<unsigned short> listFile();
    std::vector<CAtribute> listAtr(unsigned short handle);

private:
    const CFileInfoEx* find(const path& p) const;
    CFileInfoEx folderRecord(path p) const;
    unsigned short contentObject() const;
    // Whether the card's object `r.handle` still is the file of `r`: its
    // path and its link to a private object, from one list attributes.
    // With `content`, the object's content attribute as that answer lists
    // it goes there, and `listed` says whether it was listed.
    bool carries(const CFileInfoEx& r, bytes* content, bool& listed);
    // 0x6A82, and the objects read again at the next select, when the
    // current file's object is gone or now another file's.
    void checkCurrent(bytes* content, bool& listed);
    void checkCurrent();
    // Whether a file object on the card has the path `p`.
    bool holdsFile(const path& p);
    // Whether the table cannot tell that `r`'s private object is its own:
    // it named no private object at the load, or another file links to
    // it or is it.
    bool sharedLink(const CFileInfoEx& r) const;
    // Whether the card's object `handle` is a private object.
    bool isPrivateObject(unsigned short handle);
    // The current file's whole content, once the card shows its objects
    // are still that file's; another length than the size raises
    // `sizeError`.
    void currentContent(bytes& value, unsigned short sizeError);

    IApplet* m_applet;
    std::vector<CFileInfoEx> m_table;
    CFileInfoEx m_current;
};

}  // namespace libapdu

#endif
