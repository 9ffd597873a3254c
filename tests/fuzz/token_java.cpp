// The Java family through a replayed card.
#include "common/TokenDriver.h"

FUZZ_TOKEN_FAMILY(libapdu::AppletJava)
