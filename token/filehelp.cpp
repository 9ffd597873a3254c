/*
 * Builds file descriptions from the user PIN's path, reads the selected file whole, creates and
 * deletes paths on the card's file system, and gathers a token's or applet's facets into a
 * CAdapter. All file work goes through adapter.fs, and a select is made before each info, create,
 * list, read, write or remove that follows it here.
 */
#include "libapdu.internal"

#include <utility>

namespace libapdu {

unsigned char PinExtractAccess(const path& p)
{
    if (p.empty())
        LIBAPDU_RAISE(0x6B00);
    // The low byte of the path's last element is taken as the access value; an empty path raises
    // 0x6B00.
    return static_cast<unsigned char>(p.back() & 0xFF);
}

CFileInfo FileMakeDirInfo(CAdapter adapter)
{
    CFileInfo d;
    d.type = 2;
    d.size = 0;
    d.readAccess = 0;
    // Only writing is guarded, by the user PIN's access value; reading is left open at 0.
    d.writeAccess = PinExtractAccess(adapter.pin->pathUser());
    return d;
}

CFileInfo FileMakeFileInfo(CAdapter adapter, unsigned short size, bool readProtected)
{
    const unsigned char user = PinExtractAccess(adapter.pin->pathUser());
    CFileInfo d;
    d.type = 1;
    d.size = size;
    // readProtected decides whether reading needs the same user access that writing always does.
    d.readAccess = readProtected ? user : 0;
    d.writeAccess = user;
    return d;
}

bytes FileRead(CAdapter adapter)
{
    const CFileInfo d = adapter.fs->info();
    // The buffer is sized from the current file's recorded size and read from offset 0.
    bytes content(d.size, 0);
    adapter.fs->read(content, 0);
    return content;
}

void FileCreatePath(CAdapter adapter, const path& p, CFileInfo description)
{
    path q = p;
    // Drops trailing elements until a select succeeds, which finds the deepest part of p that
    // exists; if even the empty path fails, its error goes to the caller.
    for (;;) {
        try {
            adapter.fs->select(q);
            break;
        } catch (const IException&) {
            if (q.empty())
                throw;
            q.pop_back();
        }
    }
    // Creates each missing element inside its parent, all with the same description: for p = 3F00
    // A000 B000 where only 3F00 exists, A000 is made in 3F00, then B000 in A000.
    while (q.size() < p.size()) {
        adapter.fs->select(q);
        const unsigned short id = p[q.size()];
        adapter.fs->create(id, description);
        q.push_back(id);
    }
}

void FileCreateAndWrite(CAdapter adapter, path p, CFileInfo description, const bytes& data)
{
    // p must hold at least the new file's id; its parent is selected to create it, then the file
    // itself is selected to write data at offset 0.
    const unsigned short id = p.back();
    p.pop_back();
    adapter.fs->select(p);
    adapter.fs->create(id, description);
    p.push_back(id);
    adapter.fs->select(p);
    adapter.fs->write(data, 0);
}

void FileDeletePath(CAdapter adapter, path p)
{
    // Walked with a stack of its own: a tree as deep as a card makes it
    // must not exhaust the thread's stack. Each level keeps the folders it
    // has yet to enter; `p` is the path at hand.
    std::vector<std::pair<std::vector<unsigned short>, std::size_t>> levels;
    for (;;) {
        adapter.fs->select(p);
        // A type 1 entry is removed at once; anything else has its type 1 entries removed here,
        // and its type 2 entries are walked as a new level.
        if (adapter.fs->info().type == 1) {
            adapter.fs->remove();
            if (levels.empty())
                return;
            p.pop_back();
        } else {
            const std::vector<unsigned short> files = adapter.fs->list(1);
            std::vector<unsigned short> folders = adapter.fs->list(2);
            for (unsigned short f : files) {
                p.push_back(f);
                adapter.fs->select(p);
                adapter.fs->remove();
                p.pop_back();
            }
            levels.emplace_back(std::move(folders), 0);
        }
        // On to the next folder to enter; every emptied one is removed on
        // the way up.
        for (;;) {
            // next advances before the descent, so each folder is entered once; a level with none
            // left is dropped, and its folder is selected and removed after all its contents.
            auto& [folders, next] = levels.back();
            if (next < folders.size()) {
                p.push_back(folders[next++]);
                break;
            }
            levels.pop_back();
            adapter.fs->select(p);
            adapter.fs->remove();
            if (levels.empty())
                return;
            p.pop_back();
        }
    }
}

CAdapter TokenToAdapter(IToken* token)
{
    CAdapter a;
    a.fs = token->fs();
    a.pin = token->pin();
    a.info = token->info();
    a.crypto = token->crypto();
    a.label = token->label();
    return a;
}

CAdapter AppletToAdapter(IApplet* applet)
{
    CAdapter a;
    a.fs = applet->fs();
    a.pin = applet->pin();
    a.info = applet->info();
    a.crypto = applet->crypto();
    a.label = applet->label();
    return a;
}

}  // namespace libapdu
