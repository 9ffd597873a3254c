#include "appinfo/info_common.h"

namespace libapdu {

CInfoCommon::~CInfoCommon() = default;

}  // namespace libapdu
