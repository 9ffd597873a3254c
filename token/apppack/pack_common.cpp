/*
 * Keeps session keys in numbered slots, plus one saved copy of the whole set, wiping each buffer
 * before it is dropped. The Gost facet inherits the store and refuses both transport methods with
 * 0xFACE.
 */
#include "apppack/pack_common.h"

#include "facet_common.h"

namespace libapdu {

namespace {

void wipeAll(std::vector<bytes>& keys)
{
    for (bytes& k : keys)
        Wipe(k);
    keys.clear();
}

}  // namespace

CPackCommon::CPackCommon(IApplet* applet) : m_applet(applet) {}

CPackCommon::~CPackCommon()
{
    wipeAll(m_keys);
    wipeAll(m_saved);
}

bytes CPackCommon::keyGet(unsigned int index)
{
    // An empty slot counts as unset, the same as an index past the end.
    if (index >= m_keys.size() || m_keys[index].empty())
        LIBAPDU_RAISE(0x6900);
    return m_keys[index];
}

void CPackCommon::keyClear()
{
    wipeAll(m_keys);
}

void CPackCommon::keySet(unsigned int index, bytes key)
{
    if (m_keys.size() <= index)
        m_keys.resize(static_cast<std::size_t>(index) + 1);
    Wipe(m_keys[index]);
    m_keys[index].swap(key);
    // `key` now holds the old content and is released wiped.
    Wipe(key);
}

void CPackCommon::keySave()
{
    wipeAll(m_saved);
    // Saving moves the keys out: after the swap the live set is empty until keys are set or
    // restored.
    m_saved.swap(m_keys);
}

void CPackCommon::keyRestore()
{
    wipeAll(m_keys);
    // Restoring copies, so the saved set stays available for another restore.
    m_keys = m_saved;
}

CPackGost::CPackGost(IApplet* applet) : CPackCommon(applet) {}
CPackGost::~CPackGost() = default;

void CPackGost::sm(const bytes&, bytes&)
{
    LIBAPDU_RAISE(0xFACE);
}

void CPackGost::chain(const bytes&, bytes&)
{
    LIBAPDU_RAISE(0xFACE);
}

}  // namespace libapdu
