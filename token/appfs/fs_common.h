// Base of every file-system facet: reads and writes of any length cut into
// the family's pieces, and the identifiers no family may create; helpers of
// the families' commands and of the trees kept on the host.
#ifndef LIBAPDU_FS_COMMON_H
#define LIBAPDU_FS_COMMON_H

#include "libapdu.internal"

namespace libapdu {

class LIBAPDU_EXPORT CFSCommon : public IAppFS, public IAPDUDefinitions {
public:
    ~CFSCommon() override;
    void read(bytes& buffer, unsigned short offset) override;
    void write(const bytes& data, unsigned short offset) override;

    // One piece of the current file: fill the pre-sized piece, or write it.
    virtual void read_bit(bytes& piece, unsigned short offset) = 0;
    virtual void write_bit(const bytes& piece, unsigned short offset) = 0;
    virtual unsigned short bit_size() = 0;

    // Raises 0x6900 for 0000, 3F00, 3FFF and FFFF.
    static void checkCreateId(unsigned short id);

protected:
    // The write loop with a piece size of the family's choosing, for a family
    // whose write command carries more than the piece in its one-byte Lc.
    void writeInPieces(const bytes& data, unsigned short offset, unsigned short pieceSize);
};

// Helpers of every family's file commands.
namespace fsutil {

// What info() answers before anything was selected.
CFileInfo NothingSelected();

// Appends `v` as two bytes, high byte first.
void PutBe16(bytes& b, unsigned v);

// Raises `sw` unless `n` bytes at `offset` lie inside the file `info`
// describes and make at most `most` bytes.
void CheckPiece(const CFileInfo& info, unsigned short offset, std::size_t n, std::size_t most, unsigned short sw);

// A listing needs a folder selected (0x6283) and asks for files (1) or
// folders (2) only (0xFACE).
void CheckListable(const CFileInfo& info, unsigned char kind);

// The answer's status word through the applet's mapper, with the card's
// `from` read as `to`.
void RaiseReplacing(IApplet& applet, const bytes& answer, unsigned short from, unsigned short to);

// Sends a read command and moves exactly `piece.size()` data bytes of its
// answer into `piece`; a shorter or longer answer raises 0x6282. The
// answer's buffer is wiped.
void ReadPiece(IApplet& applet, const bytes& command, bytes& piece);

// A select by path from the master file of the ids `rel` below it, or of
// the master file itself when `rel` is empty. Lc is one byte: a longer path
// is not found (0x6A82).
bytes SelectByPath(unsigned char cla, unsigned char ins, unsigned char p2, const path& rel);

// A remove of the file at the absolute path `current` goes to its folder
// first: selects the folder and returns the file's id. Nothing selected
// raises 0x6283, the master file 0x6900.
unsigned short SelectParent(IAppFS& fs, const path& current);

}  // namespace fsutil

// Helpers of the file systems that keep their tree on the host: records
// with `info` (CFileInfo) and `location` (absolute path).
namespace hosttree {

// File ids of the children of `here` whose type is `kind`, in table order,
// each once.
template <class Record>
std::vector<unsigned short> Children(const std::vector<Record>& table, const path& here, unsigned char kind)
{
    std::vector<unsigned short> ids;
    for (const Record& r : table) {
        if (r.location.size() != here.size() + 1 || r.info.type != kind)
            continue;
        bool below = true;
        for (std::size_t i = 0; i < here.size() && below; ++i)
            below = r.location[i] == here[i];
        if (!below)
            continue;
        bool seen = false;
        for (unsigned short id : ids)
            seen = seen || id == r.location.back();
        if (!seen)
            ids.push_back(r.location.back());
    }
    return ids;
}

// The first record at `p`, or null.
template <class Record>
const Record* Find(const std::vector<Record>& table, const path& p)
{
    for (const Record& r : table)
        if (r.location == p)
            return &r;
    return nullptr;
}

// The record at `p`, a path taken from the master file when it does not
// start there; 0x6A82 for none.
template <class Record>
const Record& Lookup(const std::vector<Record>& table, path p)
{
    if (p.empty() || p.front() != 0x3F00)
        p.insert(p.begin(), 0x3F00);
    const Record* r = Find(table, p);
    if (!r)
        LIBAPDU_RAISE(0x6A82);
    return *r;
}

// What a create below `here` refuses before it looks at the table: a
// reserved id, a current file that is no folder (0x6283), a size above
// `most` (0x6400). Returns the size of the new record, 0 for a folder.
inline unsigned short CreatedSize(const CFileInfo& here, unsigned short id, const CFileInfo& info,
                                  unsigned short most)
{
    CFSCommon::checkCreateId(id);
    if (here.type != 2)
        LIBAPDU_RAISE(0x6283);
    if (info.size > most)
        LIBAPDU_RAISE(0x6400);
    return info.type == 1 ? info.size : 0;
}

// The path of a new child `id` of `here`; 0x6A89 when it exists.
template <class Record>
path NewChild(const std::vector<Record>& table, const Record& here, unsigned short id)
{
    path p = here.location;
    p.push_back(id);
    if (Find(table, p))
        LIBAPDU_RAISE(0x6A89);
    return p;
}

// The files (1) or folders (2) below the current record.
template <class Record>
std::vector<unsigned short> List(const std::vector<Record>& table, const Record& current, unsigned char kind)
{
    fsutil::CheckListable(current.info, kind);
    return Children(table, current.location, kind);
}

// Removal refuses nothing selected (0x6283), the master file and a folder
// with children (0x6900).
template <class Record>
void CheckRemovable(const std::vector<Record>& table, const Record& current)
{
    if (current.location.empty())
        LIBAPDU_RAISE(0x6283);
    if (current.location.size() == 1)
        LIBAPDU_RAISE(0x6900);
    if (current.info.type == 2 &&
        (!Children(table, current.location, 1).empty() || !Children(table, current.location, 2).empty()))
        LIBAPDU_RAISE(0x6900);
}

// Drops the first record at `p`.
template <class Record>
void DropFirst(std::vector<Record>& table, const path& p)
{
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (it->location == p) {
            table.erase(it);
            return;
        }
    }
}

// Runs `f`; a read-protected file that the card reports as not found is
// one the PIN does not open: 0x6900.
template <class F>
void RefusedIfProtected(const CFileInfo& info, F&& f)
{
    try {
        f();
    } catch (const IException& e) {
        if (e.code() == 0x6A82 && info.readAccess != 0)
            LIBAPDU_RAISE(0x6900);
        throw;
    }
}

}  // namespace hosttree

}  // namespace libapdu

#endif
