// The desktop program's TLV functions: the first byte is the tag looked
// for, the rest the list; a found item's value is read as numbers.
#include "common/FuzzInput.h"

#include "apdu_p.h"
#include "tlv.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray list(reinterpret_cast<const char*>(data + 1), int(size - 1));
    QVector<TlvItem> items;
    const bool exact = parseTlv(list, items);
    int total = 0;
    for (const TlvItem& item : items) {
        if (item.value.size() != item.length)
            std::abort();
        total += item.length + 2;
    }
    if (total > list.size() || (exact && total != list.size()))
        std::abort();
    TlvItem item;
    if (findTlv(data[0], items, item)) {
        (void)apdu::bigEndian(item.value, 0, 4);
        (void)apdu::bigEndian(item.value, data[0] % 8, 2);
        QVector<TlvItem> inner;
        (void)parseTlv(item.value, inner);
    }
    return 0;
}
