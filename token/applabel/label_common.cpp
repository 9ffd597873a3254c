/*
 * Takes the applet's facets once, at construction, into m_adapter.
 */
#include "applabel/label_common.h"

namespace libapdu {

CLabelCommon::CLabelCommon(IApplet* applet) : m_applet(applet), m_adapter(AppletToAdapter(applet)) {}

CLabelCommon::~CLabelCommon() = default;

}  // namespace libapdu
